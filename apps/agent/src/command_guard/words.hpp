// Words and tokens as the command guard reads them from a command line, before expansion,
// and the character classes the reading goes by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_guard/pattern.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent::command_guard {

inline constexpr std::uint32_t invalid_code_point = 0xFFFFFFFF;

// One character of UTF-8 text: its code point and its byte length. A byte that does not
// start a well-formed sequence counts as one character of its own, kept as it is.
inline std::pair<std::uint32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
    std::size_t pos = at;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar) return {invalid_code_point, 1};
    return {*scalar, pos - at};
}

inline bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_name_start(int c) { return is_ascii_letter(c) || c == '_'; }
inline bool is_name_char(int c) { return is_name_start(c) || is_ascii_digit(c); }

// NAME=..., NAME being letters, digits and underscores, not starting with a digit. bash
// also takes NAME+=... and NAME[SUBSCRIPT]=... as assignments and runs the command after
// them, so those forms are skipped too.
// Where the "=" of such an assignment is, or npos.
std::size_t assignment_equals(std::string_view word);
bool is_assignment_word(std::string_view word);
// The NAME of an assignment word.
std::string_view assigned_name(std::string_view word);

struct Word;

struct Part {
    enum class Kind { Text, Variable, Opaque };
    Kind kind = Kind::Text;
    std::string text;               // Text: pattern form; Variable: the name
    std::string raw;                // Variable, Opaque: as written
    bool quoted = false;            // Variable: inside double quotes, so not split
    std::vector<Word> alternatives; // Variable: the word of ${NAME:-WORD} and the like
};

struct Word {
    std::vector<Part> parts;
    std::string literal;  // after quote removal, expansions as written
    bool quoted = false;
    bool expands = false;
    bool array = false;          // NAME=( ... )
    std::vector<Word> elements;  // the array's elements

    void add_text(std::string_view bytes, bool is_quoted) {
        // Even '' quotes the word: ''case and c''ase are no reserved words.
        if (is_quoted) quoted = true;
        if (bytes.empty()) return;
        if (parts.empty() || parts.back().kind != Part::Kind::Text) parts.emplace_back();
        if (is_quoted) {
            append_escaped(parts.back().text, bytes);
            quoted = true;
        } else {
            parts.back().text.append(bytes);
        }
        literal.append(bytes);
    }
    void add_expansion(Part part) {
        literal.append(part.raw);
        expands = true;
        parts.push_back(std::move(part));
    }
    // Unquoted and unexpanded, so it may be a reserved word.
    bool is(std::string_view keyword) const { return !quoted && !expands && !array && literal == keyword; }
    bool plain() const { return !quoted && !expands && !array; }
    std::string_view pattern() const {
        return parts.size() == 1 && parts[0].kind == Part::Kind::Text ? std::string_view(parts[0].text)
                                                                      : std::string_view(literal);
    }
};

// The text of `word` without its expansions, which the scan reads where they stand.
std::string text_of(const Word& word);

// A part kept as written: a substitution, or an expansion whose value is not known.
Part opaque(std::string_view raw);

struct Token {
    enum class Kind { End, Word, Redirect, Newline, Semi, CaseEnd, Amp, AndIf, OrIf, Pipe, LParen, RParen };
    Kind kind = Kind::End;
    Word word;       // Word: the word; Redirect: its target
    std::string op;  // Redirect: the operator, with its descriptor
};

// How the next word is read.
enum class Reading { Word, Regex, Pattern };

}  // namespace quarvel::agent::command_guard
