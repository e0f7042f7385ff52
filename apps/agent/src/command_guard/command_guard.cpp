#include "command_guard/command_guard.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "config/env.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {
namespace {

constexpr std::uint32_t invalid_code_point = 0xFFFFFFFF;
// A bound on what one command word may expand to (brace alternatives, variable values); with
// the expansion budget it keeps hostile input linear.
constexpr std::size_t max_alternatives = 256;
// A variable whose value names another variable, and so on.
constexpr int max_value_depth = 8;
// What looking at one value or alternative costs from the budget besides the bytes it makes,
// so that values naming each other cannot make the work grow with the number of paths
// through them while producing little text.
constexpr std::size_t value_step_cost = 64;

// One character of UTF-8 text: its code point and its byte length. A byte that does not
// start a well-formed sequence counts as one character of its own, kept as it is.
std::pair<std::uint32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
    std::size_t pos = at;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar) return {invalid_code_point, 1};
    return {*scalar, pos - at};
}

// Whether `command` holds white space other than a space, a tab or a line feed.
bool has_other_blanks(std::string_view command) {
    for (std::size_t at = 0; at < command.size();) {
        auto [cp, length] = next_char(command, at);
        if (cp != ' ' && cp != '\t' && cp != '\n' && utf8::is_white_space(cp)) return true;
        at += length;
    }
    return false;
}

bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_name_start(int c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(int c) { return is_name_start(c) || is_ascii_digit(c); }

// NAME=..., NAME being letters, digits and underscores, not starting with a digit. bash
// also takes NAME+=... and NAME[SUBSCRIPT]=... as assignments and runs the command after
// them, so those forms are skipped too.
// Where the "=" of such an assignment is, or npos.
std::size_t assignment_equals(std::string_view word) {
    if (word.empty() || is_ascii_digit(word[0])) return std::string_view::npos;
    std::size_t at = 0;
    while (at < word.size() && is_name_char(word[at])) ++at;
    if (at == 0) return std::string_view::npos;
    if (at < word.size() && word[at] == '[') {
        auto close = word.find(']', at);
        if (close == std::string_view::npos) return std::string_view::npos;
        at = close + 1;
    }
    if (at < word.size() && word[at] == '+') ++at;
    return at < word.size() && word[at] == '=' ? at : std::string_view::npos;
}

bool is_assignment_word(std::string_view word) { return assignment_equals(word) != std::string_view::npos; }

std::string_view assigned_name(std::string_view word) {
    std::size_t at = 0;
    while (at < word.size() && is_name_char(word[at])) ++at;
    return word.substr(0, at);
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int digit_value(char c, int base) {
    int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return value < base ? value : -1;
}

// Up to `max_digits` digits of `base` from `at`: the value and how many were read.
std::pair<std::uint32_t, std::size_t> read_number(std::string_view text, std::size_t at, int base,
                                                  std::size_t max_digits) {
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (count < max_digits && at + count < text.size()) {
        int digit = digit_value(text[at + count], base);
        if (digit < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        ++count;
    }
    return {value, count};
}

// One backslash escape inside bash's $'...' quoting, `at` being just after the backslash:
// appends what it stands for and returns the position after it. Decoded because
// $'\x73udo' runs sudo.
std::size_t decode_ansi_c_escape(std::string_view text, std::size_t at, std::string& word) {
    if (at >= text.size()) {
        word.push_back('\\');
        return at;
    }
    char c = text[at];
    constexpr std::string_view simple_from = "abeEfnrtv\\'\"?";
    constexpr std::string_view simple_to = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
    if (auto k = simple_from.find(c); k != std::string_view::npos) {
        word.push_back(simple_to[k]);
        return at + 1;
    }
    if (c == 'c' && at + 1 < text.size()) {
        word.push_back(static_cast<char>(text[at + 1] & 0x1F));
        return at + 2;
    }
    if (digit_value(c, 8) >= 0) {
        auto [value, count] = read_number(text, at, 8, 3);
        word.push_back(static_cast<char>(value & 0xFF));
        return at + count;
    }
    if (c == 'x' || c == 'u' || c == 'U') {
        std::size_t max_digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        auto [value, count] = read_number(text, at + 1, 16, max_digits);
        if (count > 0 && (c == 'x' || value <= 0x10FFFF)) {
            if (c == 'x')
                word.push_back(static_cast<char>(value));
            else
                append_utf8(word, value);
            return at + 1 + count;
        }
    }
    word.push_back('\\');
    return at;
}

std::string command_name(std::string_view word) {
    auto slash = word.find_last_of("/\\");
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return to_ascii_lower(word);
}

// ---------------------------------------------------------------------------------------
// Pattern form: a word's text after quote removal in which every byte that was quoted or
// escaped is preceded by a backslash. What is left unescaped is what bash still acts on
// after expansion: brace expansion, field splitting and globbing.

void append_escaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        out.push_back('\\');
        out.push_back(c);
    }
}

std::string escaped(std::string_view bytes) {
    std::string out;
    append_escaped(out, bytes);
    return out;
}

std::string unescape(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out.push_back(pattern[i]);
    }
    return out;
}

// The last path component: after the last "/" or literal "\", so that both Unix paths and
// Windows-style names are checked by their program name.
std::string_view basename_of(std::string_view pattern) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            ++i;
            if (pattern[i] == '\\' || pattern[i] == '/') start = i + 1;
        } else if (pattern[i] == '/') {
            start = i + 1;
        }
    }
    return pattern.substr(start);
}

// A glob pattern compiled once, so that matching it against every blocked name stays
// linear in its length.
struct GlobElement {
    enum class Kind { Char, Any, Star, Set };
    Kind kind = Kind::Char;
    char c = 0;
    std::string_view set;  // Set: the bracket body, negation included
};

bool in_class(std::string_view name, char c) {
    auto u = static_cast<unsigned char>(c);
    if (name == "alpha") return is_ascii_letter(u);
    if (name == "digit") return is_ascii_digit(u);
    if (name == "alnum") return is_ascii_letter(u) || is_ascii_digit(u);
    if (name == "lower") return u >= 'a' && u <= 'z';
    if (name == "upper") return u >= 'A' && u <= 'Z';
    if (name == "space" || name == "blank") return c == ' ' || c == '\t';
    return true;  // other classes: assume they match, which only blocks more
}

bool set_matches(std::string_view set, char c) {
    bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
    bool found = false;
    for (std::size_t i = negate ? 1 : 0; i < set.size();) {
        if (set.substr(i, 2) == "[:") {
            auto close = set.find(":]", i + 2);
            if (close != std::string_view::npos) {
                found = found || in_class(set.substr(i + 2, close - i - 2), c);
                i = close + 2;
                continue;
            }
        }
        auto item = [&] {
            if (set[i] == '\\' && i + 1 < set.size()) ++i;
            return set[i++];
        };
        char low = item();
        char high = low;
        if (i + 1 < set.size() && set[i] == '-') {
            ++i;
            high = item();
        }
        found = found || (c >= low && c <= high);
    }
    return found != negate;
}

// The elements of `pattern`, or nothing when it has no unescaped glob character.
std::optional<std::vector<GlobElement>> compile_glob(std::string_view pattern) {
    std::vector<GlobElement> elements;
    bool glob = false;
    bool no_close_left = false;  // no "]" after some "[": every later "[" is literal too
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            elements.push_back({GlobElement::Kind::Char, pattern[++i], {}});
        } else if (c == '*') {
            glob = true;
            if (elements.empty() || elements.back().kind != GlobElement::Kind::Star)
                elements.push_back({GlobElement::Kind::Star, 0, {}});
        } else if (c == '?') {
            glob = true;
            elements.push_back({GlobElement::Kind::Any, 0, {}});
        } else if (c == '[' && !no_close_left) {
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') {
                if (pattern.substr(j, 2) == "[:") {
                    auto close = pattern.substr(j, 16).find(":]");
                    if (close != std::string_view::npos) {
                        j += close + 2;
                        continue;
                    }
                }
                j += pattern[j] == '\\' ? 2 : 1;
            }
            if (j >= pattern.size()) {
                no_close_left = true;
                elements.push_back({GlobElement::Kind::Char, c, {}});
                continue;
            }
            glob = true;
            elements.push_back({GlobElement::Kind::Set, 0, pattern.substr(i + 1, j - i - 1)});
            i = j;
        } else {
            elements.push_back({GlobElement::Kind::Char, c, {}});
        }
    }
    if (!glob) return std::nullopt;
    return elements;
}

bool glob_matches(const std::vector<GlobElement>& elements, std::string_view name) {
    std::size_t e = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto one = [&](const GlobElement& element, char c) {
        switch (element.kind) {
            case GlobElement::Kind::Any: return true;
            case GlobElement::Kind::Set: return set_matches(element.set, c);
            default: return element.c == c;
        }
    };
    while (n < name.size()) {
        if (e < elements.size() && elements[e].kind == GlobElement::Kind::Star) {
            star = ++e;
            mark = n;
        } else if (e < elements.size() && one(elements[e], name[n])) {
            ++e;
            ++n;
        } else if (star != std::string_view::npos) {
            e = star;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (e < elements.size() && elements[e].kind == GlobElement::Kind::Star) ++e;
    return e == elements.size();
}

// ---------------------------------------------------------------------------------------
// Words as the shell reads them, before expansion.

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
std::string text_of(const Word& word) {
    std::string out;
    for (const auto& part : word.parts)
        if (part.kind == Part::Kind::Text) out += unescape(part.text);
    return out;
}

Part opaque(std::string_view raw) {
    Part part;
    part.kind = Part::Kind::Opaque;
    part.raw = raw;
    return part;
}

// A word to scan: a word of the command line, or a field that an expansion or env -S made.
struct Arg {
    std::string_view pattern;
    std::string_view literal;
    const Word* word = nullptr;  // set for a word of the command line
    bool env_plain = false;      // env -S would take it as one field, unchanged
};

struct Field {
    std::string pattern;
    std::string literal;
};

bool is_env_plain(std::string_view text) { return text.find_first_of("'\"\\ \t\n\v\f\r") == std::string_view::npos; }

Arg arg_of(const Word& word) { return {word.pattern(), word.literal, &word, word.plain()}; }
Arg arg_of(const Field& field) { return {field.pattern, field.literal, nullptr, is_env_plain(field.literal)}; }

// env -S's own splitting: blanks separate, quotes group, a backslash escapes.
std::vector<Field> env_split(std::string_view text) {
    std::vector<Field> fields;
    std::string current;
    bool in_field = false;
    char quote = 0;
    auto end_field = [&] {
        if (in_field) {
            std::string pattern;
            for (char c : current) {
                if (c == '\\') pattern.push_back('\\');
                pattern.push_back(c);
            }
            fields.push_back({std::move(pattern), current});
        }
        current.clear();
        in_field = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (quote == '"' && c == '\\' && i + 1 < text.size())
                current.push_back(text[++i]);
            else
                current.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_field = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            current.push_back(text[++i]);
            in_field = true;
        } else if (std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos) {
            end_field();
        } else {
            current.push_back(c);
            in_field = true;
        }
    }
    end_field();
    return fields;
}

// ---------------------------------------------------------------------------------------
// Wrappers: programs that run the command named by their arguments.

struct WrapperSpec {
    std::string_view name;
    std::string_view short_with_value;   // letters whose value is attached or the next word
    std::string_view short_optional;     // letters whose value can only be attached
    std::string_view long_with_value;    // names, separated by spaces
    char short_split = 0;                // env -S: the value is itself a command line
    std::string_view long_split;
    bool takes_duration = false;         // timeout's first operand
};

constexpr WrapperSpec wrapper(std::string_view name, std::string_view short_with_value = {},
                              std::string_view long_with_value = {}, std::string_view short_optional = {}) {
    return {name, short_with_value, short_optional, long_with_value, 0, {}, false};
}

constexpr std::array<WrapperSpec, 11> wrapper_specs{
    WrapperSpec{"env", "uC", {}, "unset chdir", 'S', "split-string", false},
    wrapper("exec", "a"),
    wrapper("nice", "n", "adjustment"),
    wrapper("nohup"),
    wrapper("command"),
    wrapper("builtin"),
    WrapperSpec{"timeout", "sk", {}, "signal kill-after", 0, {}, true},
    wrapper("time", "fo", "format output"),
    wrapper("stdbuf", "ioe", "input output error"),
    wrapper("setsid"),
    wrapper("xargs", "adEILnPs", "arg-file delimiter max-args max-procs max-chars process-slot-var", "eil"),
};

const WrapperSpec* find_wrapper(std::string_view name) {
    for (const auto& spec : wrapper_specs)
        if (spec.name == name) return &spec;
    return nullptr;
}

// Shells whose -c operand is a command line.
constexpr std::array<std::string_view, 13> shells{"sh",   "bash", "dash", "zsh",  "ksh",  "mksh", "ash",
                                                  "rbash", "yash", "posh", "lksh", "pdksh", "fish"};
constexpr std::array<std::string_view, 5> declaration_builtins{"export", "declare", "typeset", "local", "readonly"};
constexpr std::array<std::string_view, 4> find_exec_actions{"-exec", "-execdir", "-ok", "-okdir"};
// Reserved words that begin a compound command, which `coproc NAME` may be followed by.
constexpr std::array<std::string_view, 8> compound_openers{"{", "if", "while", "until", "for", "select", "case", "[["};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// What an option word of the active wrapper does to the words after it.
struct OptionEffect {
    enum class Kind { None, SkipNext, SplitNext, SplitText };
    Kind kind = Kind::None;
    std::string_view split_text;  // for SplitText, a part of the option word
};

// A long option may be abbreviated to any prefix, as getopt_long allows.
bool long_option_matches(std::string_view given, std::string_view option) {
    return !given.empty() && !option.empty() && option.substr(0, given.size()) == given;
}

bool long_option_in(std::string_view given, std::string_view names) {
    while (!names.empty()) {
        auto space = names.find(' ');
        if (long_option_matches(given, names.substr(0, space))) return true;
        if (space == std::string_view::npos) break;
        names.remove_prefix(space + 1);
    }
    return false;
}

OptionEffect option_effect(const WrapperSpec& spec, std::string_view word) {
    if (word.size() < 2) return {};
    if (word.substr(0, 2) == "--") {
        std::string_view body = word.substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        bool split = long_option_matches(name, spec.long_split);
        if (eq != std::string_view::npos) {
            if (split) return {OptionEffect::Kind::SplitText, body.substr(eq + 1)};
            return {};
        }
        if (split) return {OptionEffect::Kind::SplitNext, {}};
        if (long_option_in(name, spec.long_with_value)) return {OptionEffect::Kind::SkipNext, {}};
        return {};
    }
    // A cluster of short options; the first one that takes a value ends it, with the value
    // either attached or in the next word.
    for (std::size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        if (spec.short_optional.find(c) != std::string_view::npos) return {};
        bool split = spec.short_split != 0 && c == spec.short_split;
        if (!split && spec.short_with_value.find(c) == std::string_view::npos) continue;
        std::string_view rest = word.substr(i + 1);
        if (split)
            return rest.empty() ? OptionEffect{OptionEffect::Kind::SplitNext, {}}
                                : OptionEffect{OptionEffect::Kind::SplitText, rest};
        return rest.empty() ? OptionEffect{OptionEffect::Kind::SkipNext, {}} : OptionEffect{};
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// The scanner.

struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool expands = false;  // unquoted delimiter: the body's substitutions run
};

struct Source {
    explicit Source(std::string_view source) : text(source) {}

    std::string_view text;
    std::size_t pos = 0;
    std::vector<Heredoc> heredocs;  // waiting for the next line feed

    bool at_end() const { return pos >= text.size(); }
    int peek(std::size_t ahead = 0) const {
        return pos + ahead < text.size() ? static_cast<unsigned char>(text[pos + ahead]) : -1;
    }

    // Whether a "#" here starts a comment for bash: only after a space, a tab, a line feed or
    // an operator, line continuations aside. A carriage return or another Unicode space ends
    // a word here but not for bash, so a "#" after one is part of a word that bash runs on.
    bool comment_starts_here() const {
        std::size_t before = pos;
        while (before >= 2 && text[before - 2] == '\\' && text[before - 1] == '\n') before -= 2;
        if (before == 0) return true;
        return std::string_view(" \t\n;&|()<>").find(text[before - 1]) != std::string_view::npos;
    }
};

struct Token {
    enum class Kind { End, Word, Redirect, Newline, Semi, CaseEnd, Amp, AndIf, OrIf, Pipe, LParen, RParen };
    Kind kind = Kind::End;
    Word word;       // Word: the word; Redirect: its target
    std::string op;  // Redirect: the operator, with its descriptor
};

// Enclosing constructs of one command list.
enum class Frame { Paren, ParenNoArith, CasePattern, CaseBody };

// What the words of the current simple command mean.
enum class Mode {
    Command,       // looking for the command name
    Ignore,        // arguments
    Shell,         // sh/bash ... arguments: the -c operand is a command line
    Eval,          // eval's arguments, joined into a command line
    Trap,          // trap's first operand is a command line
    Alias,         // alias NAME=VALUE: the value is a command line
    Mapfile,       // mapfile/readarray: -C's value is a command line
    Declare,       // export/declare/...: assignments
    Find,          // find's arguments, up to -exec COMMAND
    CaseSubject,   // case WORD
    CaseIn,        // case WORD in
    ForName,       // for NAME / select NAME
    ForIn,         // for NAME in / do
    ForList,       // for NAME in WORDS
    FunctionName,  // function NAME
    Conditional,   // [[ ... ]]
};

// What the next word is inside [[ ... ]].
enum class Cond {
    Operand,        // an operand, "!" or a unary operator
    UnaryOperand,   // the operand of a unary operator
    Operator,       // a binary operator
    BinaryOperand,  // the right operand of a binary operator
    Regex,          // the right operand of "=~"
    Pattern,        // the right operand of "==", "=" or "!="
};

// How the next word is read.
enum class Reading { Word, Regex, Pattern };

struct State {
    Mode mode = Mode::Command;
    const WrapperSpec* wrapper = nullptr;
    bool skip_next = false;       // an option's value comes next
    bool split_next = false;      // env -S's command line comes next
    bool callback_next = false;   // mapfile -C's command line comes next
    bool duration_seen = false;   // timeout's duration
    bool shell_command = false;   // sh -c seen
    bool options_done = false;    // "--" seen
    int coproc = 0;               // 1 right after coproc, 2 right after its NAME
    bool prefixed = false;        // an assignment or a redirection came first: no reserved word follows
    int find_exec = 0;            // open find -exec commands
    bool after_braces = false;    // the last word of a find -exec command was "{}"
    Cond cond = Cond::Operand;    // inside [[ ... ]]
    std::string for_name;
    std::vector<std::string> eval_texts;
};

// The state for a new command, inside the same find -exec if any.
void begin_command(State& state) {
    int level = state.find_exec;
    state = State{};
    state.find_exec = level;
}

bool keyword_allowed(const State& state) {
    return state.mode == Mode::Command && !state.prefixed && !state.skip_next && !state.split_next &&
           (state.wrapper == nullptr || state.wrapper->name == "time");
}

class Scanner {
   public:
    // `extglob`: read the text as bash does with the extglob option on. `bash_blanks`: only
    // a space or a tab separates words and only a line feed ends a command, as in bash; the
    // agent's own reading also splits at a carriage return and at every other white space.
    Scanner(const std::set<std::string>& blocked, std::vector<ShellToken>* tokens, std::size_t expansion_budget,
            bool extglob = false, bool bash_blanks = false)
        : blocked_(blocked),
          tokens_(tokens),
          budget_(expansion_budget),
          extglob_(extglob),
          bash_blanks_(bash_blanks) {}

    std::optional<CommandRefusal> check(std::string_view command) {
        scan_text(command);
        // A variable used before the text assigns it (in a loop, say): read once more
        // with every value known.
        if (!refusal_ && tokens_ == nullptr && values_grew()) {
            recording_ = false;
            scan_text(command);
        }
        return refusal_;
    }

   private:
    // Counts one level of nesting for as long as it lives.
    class Nest {
       public:
        explicit Nest(Scanner& scanner) : scanner_(scanner) {
            if (++scanner_.depth_ > max_nesting + 1) scanner_.refuse(CommandRefusal::Reason::TooComplex);
        }
        ~Nest() { --scanner_.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        bool ok() const { return !scanner_.refusal_; }

       private:
        Scanner& scanner_;
    };

    void refuse(CommandRefusal::Reason reason, std::string name = {}) {
        if (!refusal_) refusal_ = CommandRefusal{reason, std::move(name)};
    }

    void charge(std::size_t bytes) {
        if (bytes > budget_) refuse(CommandRefusal::Reason::TooComplex);
        budget_ -= std::min(bytes, budget_);
    }

    // --- reading ---------------------------------------------------------------------

    void skip_blanks(Source& src) {
        while (!src.at_end()) {
            if (src.peek() == '\\' && src.peek(1) == '\n') {
                src.pos += 2;
                continue;
            }
            auto [cp, length] = next_char(src.text, src.pos);
            if (cp == '\n' || cp == '\r' || !is_blank(cp)) return;
            src.pos += length;
        }
    }

    bool is_blank(std::uint32_t cp) const { return bash_blanks_ ? cp == ' ' || cp == '\t' : utf8::is_white_space(cp); }

    bool ends_word(std::uint32_t cp) const {
        return cp == ';' || cp == '&' || cp == '|' || cp == '(' || cp == ')' || cp == '<' || cp == '>' ||
               cp == '\n' || (cp == '\r' && !bash_blanks_) || is_blank(cp);
    }

    static bool starts_process_substitution(const Source& src) {
        return (src.peek() == '<' || src.peek() == '>') && src.peek(1) == '(';
    }

    void next_token(Source& src, Token& token, Reading reading) {
        token.word = Word{};
        token.op.clear();
        while (!refusal_) {
            skip_blanks(src);
            if (src.at_end()) break;
            auto kind_after = [&](std::size_t length, Token::Kind kind) {
                src.pos += length;
                token.kind = kind;
            };
            int c = src.peek(), next = src.peek(1);
            if (c == '#' && src.comment_starts_here()) {
                while (!src.at_end() && src.peek() != '\n') ++src.pos;
                continue;
            }
            if (c == '\n') {
                kind_after(1, Token::Kind::Newline);
                read_heredocs(src);
                return;
            }
            if (c == '\r' && !bash_blanks_) return kind_after(1, Token::Kind::Newline);
            if (reading == Reading::Regex && (c == '(' || c == '|')) {
                read_regex_word(src, token.word);
                token.kind = Token::Kind::Word;
                return;
            }
            if (c == ';') {
                if (next == ';') return kind_after(src.peek(2) == '&' ? 3 : 2, Token::Kind::CaseEnd);
                return kind_after(next == '&' ? 2 : 1, next == '&' ? Token::Kind::CaseEnd : Token::Kind::Semi);
            }
            if (c == '&') {
                if (next == '&') return kind_after(2, Token::Kind::AndIf);
                if (next == '>') return read_redirect(src, token, "");
                return kind_after(1, Token::Kind::Amp);
            }
            if (c == '|') {
                if (next == '|') return kind_after(2, Token::Kind::OrIf);
                return kind_after(next == '&' ? 2 : 1, Token::Kind::Pipe);
            }
            if (c == '(') return kind_after(1, Token::Kind::LParen);
            if (c == ')') return kind_after(1, Token::Kind::RParen);
            if ((c == '<' || c == '>') && next != '(') return read_redirect(src, token, "");

            if (reading == Reading::Regex)
                read_regex_word(src, token.word);
            else
                read_word(src, token.word, {}, false, false, reading == Reading::Pattern);
            const Word& word = token.word;
            bool descriptor = !word.literal.empty() && word.plain() &&
                              (word.literal.find_first_not_of("0123456789") == std::string::npos ||
                               (word.literal.front() == '{' && word.literal.back() == '}'));
            if (descriptor && (src.peek() == '<' || src.peek() == '>') && !starts_process_substitution(src)) {
                std::string prefix = word.literal;
                token.word = Word{};
                return read_redirect(src, token, prefix);
            }
            if (word.quoted) scan_quoted_subscript(text_of(word));
            token.kind = Token::Kind::Word;
            return;
        }
        token.kind = Token::Kind::End;
    }

    void read_redirect(Source& src, Token& token, std::string_view prefix) {
        static constexpr std::array<std::string_view, 12> operators{"<<<", "<<-", "&>>", "<<", "<>", "<&",
                                                                    ">>",  ">|",  ">&",  "&>", "<",  ">"};
        std::string_view rest = src.text.substr(src.pos);
        std::string_view op = ">";
        for (auto candidate : operators)
            if (rest.substr(0, candidate.size()) == candidate) {
                op = candidate;
                break;
            }
        src.pos += op.size();
        token.kind = Token::Kind::Redirect;
        token.op = std::string(prefix) + std::string(op);
        skip_blanks(src);
        if (!src.at_end() && (starts_process_substitution(src) || !ends_word(next_char(src.text, src.pos).first)))
            read_word(src, token.word, {}, false);
        if (op == "<<" || op == "<<-")
            src.heredocs.push_back({token.word.literal, op == "<<-", !token.word.quoted && !token.word.expands});
    }

    // Reads here-document bodies after a line feed; an unquoted delimiter means the body's
    // substitutions run.
    void read_heredocs(Source& src) {
        auto pending = std::move(src.heredocs);
        src.heredocs.clear();
        for (const auto& heredoc : pending) {
            std::size_t body_start = src.pos;
            std::size_t body_end = src.text.size();
            while (!src.at_end()) {
                std::size_t line_start = src.pos;
                std::size_t feed = src.text.find('\n', line_start);
                std::size_t line_end = feed == std::string_view::npos ? src.text.size() : feed;
                std::string_view line = src.text.substr(line_start, line_end - line_start);
                if (heredoc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                src.pos = feed == std::string_view::npos ? src.text.size() : feed + 1;
                if (line == heredoc.delimiter) {
                    body_end = line_start;
                    break;
                }
                if (substitutions_ > 0 && line.substr(0, heredoc.delimiter.size()) == heredoc.delimiter) {
                    body_end = line_start;
                    src.pos = line_end - (line.size() - heredoc.delimiter.size());
                    break;
                }
            }
            if (heredoc.expands) scan_expansions_in(src.text.substr(body_start, body_end - body_start));
            if (refusal_) return;
        }
    }

    // bash evaluates the subscript of a name or value that it reads as arithmetic (let,
    // declare, printf -v, read, test -v, $((x)), ${!x}), and runs the substitutions in it even
    // when the text was quoted: 'a[$(id)]' is read as if it ran.
    void scan_quoted_subscript(std::string_view literal) {
        const auto open = literal.find('[');
        if (open == std::string_view::npos) return;
        const auto subscript = literal.substr(open + 1);
        if (subscript.find("$(") == std::string_view::npos && subscript.find('`') == std::string_view::npos) return;
        scan_expansions_in(subscript);
    }

    // Only the substitutions of `text` run, as in a here-document body.
    void scan_expansions_in(std::string_view text) {
        Source body{text};
        Word scratch;
        while (!body.at_end() && !refusal_) {
            int c = body.peek();
            if (c == '\\')
                body.pos = std::min(body.pos + 2, text.size());
            else if (c == '$')
                read_dollar(body, scratch, true);
            else if (c == '`')
                read_backtick(body, scratch);
            else
                ++body.pos;
        }
    }

    // One word, up to an unquoted metacharacter, or up to one of `stops` (the "}" of ${...}
    // or the "]" of a subscript) when those are given. `in_quotes`: inside double quotes.
    // `array_element`: an element of NAME=( ... ), where NAME=( opens no array of its own.
    // `pattern`: a pattern that bash reads with extended globs whatever its options.
    void read_word(Source& src, Word& word, std::string_view stops, bool in_quotes, bool array_element = false,
                   bool pattern = false) {
        while (!src.at_end() && !refusal_) {
            int c = src.peek();
            if (!stops.empty() && stops.find(static_cast<char>(c)) != std::string_view::npos) return;
            // Inside ${...} as well, where bash runs it when the word is expanded.
            if (starts_process_substitution(src)) {
                read_process_substitution(src, word);
                continue;
            }
            // An extended glob: @(...), !(...), *(...), +(...) or ?(...).
            if (stops.empty() && (extglob_ || pattern) && c > 0 &&
                std::string_view("@!*+?").find(static_cast<char>(c)) != std::string_view::npos && src.peek(1) == '(') {
                word.add_text(src.text.substr(src.pos, 1), false);
                ++src.pos;
                read_parenthesized(src, word);
                continue;
            }
            if (stops.empty() && ends_word(next_char(src.text, src.pos).first)) return;
            read_piece(src, word, in_quotes, stops.empty() && !array_element);
        }
    }

    void read_process_substitution(Source& src, Word& word) {
        std::size_t start = src.pos;
        src.pos += 2;
        scan_substitution(src);
        word.add_expansion(opaque(src.text.substr(start, src.pos - start)));
    }

    // The right operand of "=~" inside [[ ... ]]: no "|" ends it, and its parentheses are
    // read as bash reads them.
    void read_regex_word(Source& src, Word& word) {
        while (!src.at_end() && !refusal_) {
            const int c = src.peek();
            if (c == '(')
                read_parenthesized(src, word);
            else if (starts_process_substitution(src))
                read_process_substitution(src, word);
            else if (c != '|' && ends_word(next_char(src.text, src.pos).first))
                return;
            else
                read_piece(src, word, false, false);
        }
    }

    // From a "(" to the ")" that balances it, as bash reads the parentheses of a regular
    // expression or an extended glob: blanks, "#", operators and line feeds inside belong to
    // the word, while quotes, escapes and expansions are read as anywhere else. A "<(" or ">("
    // inside runs as the word expands, up to the ")" that balances it.
    void read_parenthesized(Source& src, Word& word) {
        int depth = 0;
        int substitution_depth = 0;  // the depth inside the outermost "<(" or ">(", 0 for none
        std::size_t substitution_body = 0;
        while (!src.at_end() && !refusal_) {
            const int c = src.peek();
            if (c == '(' || starts_process_substitution(src)) {
                if (c != '(') {
                    word.add_text(src.text.substr(src.pos, 1), false);
                    ++src.pos;
                    if (substitution_depth == 0) {
                        substitution_depth = depth + 1;
                        substitution_body = src.pos + 1;
                    }
                }
                ++depth;
                word.add_text("(", false);
                ++src.pos;
            } else if (c == ')') {
                if (depth == substitution_depth) {
                    if (dry_ == 0) scan_text(src.text.substr(substitution_body, src.pos - substitution_body));
                    substitution_depth = 0;
                }
                word.add_text(")", false);
                ++src.pos;
                if (--depth == 0) return;
            } else if (std::string_view("\\'\"$`").find(static_cast<char>(c)) == std::string_view::npos) {
                auto length = next_char(src.text, src.pos).second;
                word.add_text(src.text.substr(src.pos, length), false);
                src.pos += length;
            } else {
                // Inside a substitution's body, which is read as a whole at its ")", a piece
                // only has to be passed over: reading the bodies within it again would cost
                // twice as much for every level of nesting.
                if (substitution_depth > 0) ++dry_;
                read_piece(src, word, false, false);
                if (substitution_depth > 0) --dry_;
            }
        }
    }

    // One piece of a word at `src`: an escape, a quoted text, an expansion or one character.
    // `may_open_array`: NAME= before "(" opens an array.
    void read_piece(Source& src, Word& word, bool in_quotes, bool may_open_array) {
        const int c = src.peek();
        if (c == '\\') {
            read_escape(src, word);
        } else if (c == '\'') {
            auto close = src.text.find('\'', src.pos + 1);
            std::size_t end = close == std::string_view::npos ? src.text.size() : close;
            if (in_quotes) {
                // Inside "${...}", single quotes hide a "}" or a '"' from bash's parser, but
                // stay in the value, and what they enclose is expanded: "${x:-'$(id)'}"
                // runs id.
                Source enclosed{src.text.substr(0, end)};
                enclosed.pos = src.pos + 1;
                word.add_text("'", true);
                read_double_quoted(enclosed, word, false);
                if (close != std::string_view::npos) word.add_text("'", true);
            } else {
                word.add_text(src.text.substr(src.pos + 1, end - src.pos - 1), true);
            }
            src.pos = std::min(end + 1, src.text.size());
        } else if (c == '"') {
            ++src.pos;
            read_double_quoted(src, word);
        } else if (c == '$') {
            read_dollar(src, word, in_quotes);
        } else if (c == '`') {
            read_backtick(src, word);
        } else {
            auto [cp, length] = next_char(src.text, src.pos);
            word.add_text(src.text.substr(src.pos, length), in_quotes);
            src.pos += length;
            // Only the assignment's own "=" opens an array: "a==(" is a syntax error.
            if (cp == '=' && may_open_array && src.peek() == '(' && word.plain() &&
                assignment_equals(word.literal) + 1 == word.literal.size())
                read_array(src, word);
        }
    }

    // A backslash: joins lines before a line feed, else quotes the next character.
    static void read_escape(Source& src, Word& word) {
        if (src.peek(1) == '\n') {
            src.pos += 2;
        } else if (src.pos + 1 >= src.text.size()) {
            word.add_text("\\", true);
            ++src.pos;
        } else {
            auto length = next_char(src.text, src.pos + 1).second;
            word.add_text(src.text.substr(src.pos + 1, length), true);
            src.pos += 1 + length;
        }
    }

    // NAME=( ELEMENT ... ): the elements are values, not commands.
    void read_array(Source& src, Word& word) {
        Nest nest(*this);
        if (!nest.ok()) return;
        ++src.pos;
        word.array = true;
        while (!refusal_) {
            skip_blanks(src);
            if (src.at_end()) return;
            int c = src.peek();
            if (c == ')') {
                ++src.pos;
                return;
            }
            if (c == '#' && src.comment_starts_here()) {
                while (!src.at_end() && src.peek() != '\n') ++src.pos;
            } else if (std::string_view(";&|(<>").find(static_cast<char>(c)) != std::string_view::npos &&
                       !starts_process_substitution(src)) {
                // An operator here is a syntax error for bash, which then drops the rest of the
                // line (a line continuation and pending here-documents included) and reads the
                // next line as a new command. Whatever the rest would have opened stays shut.
                while (!src.at_end() && src.peek() != '\n') ++src.pos;
                src.heredocs.clear();
                return;
            } else if (ends_word(static_cast<std::uint32_t>(c)) && !starts_process_substitution(src)) {
                ++src.pos;
            } else {
                Word element;
                read_word(src, element, {}, false, true);
                word.elements.push_back(std::move(element));
            }
        }
    }

    // A double-quoted text up to its closing quote or, when `until_quote` is false, to the end
    // of `src`.
    void read_double_quoted(Source& src, Word& word, bool until_quote = true) {
        word.quoted = true;
        while (!src.at_end() && !refusal_) {
            int c = src.peek();
            if (c == '"' && until_quote) {
                ++src.pos;
                return;
            }
            if (c == '\\') {
                read_escape(src, word);
            } else if (c == '$' && src.peek(1) != '\'' && src.peek(1) != '"') {
                read_dollar(src, word, true);
            } else if (c == '`') {
                read_backtick(src, word);
            } else {
                auto length = next_char(src.text, src.pos).second;
                word.add_text(src.text.substr(src.pos, length), true);
                src.pos += length;
            }
        }
    }

    void read_dollar(Source& src, Word& word, bool in_quotes) {
        std::size_t start = src.pos;
        int next = src.peek(1);
        if (next == '(') {
            if (src.peek(2) == '(' && no_arith_ == 0) {
                // $(( is arithmetic when it ends in "))"; otherwise it is $( followed by a
                // subshell, and bash runs what is inside.
                std::size_t inner = src.pos + 2;
                auto heredocs = src.heredocs.size();
                src.pos += 3;
                if (!scan_arithmetic(src) && !refusal_) {
                    src.pos = inner;
                    src.heredocs.resize(heredocs);
                    ++no_arith_;
                    scan_substitution(src);
                    --no_arith_;
                }
            } else {
                src.pos += 2;
                scan_substitution(src);
            }
            word.add_expansion(opaque(src.text.substr(start, src.pos - start)));
        } else if (next == '{') {
            read_braced_parameter(src, word, in_quotes);
        } else if (next == '[') {  // the old form of arithmetic, $[ ... ]
            src.pos += 2;
            scan_arithmetic(src, '[');
            word.add_expansion(opaque(src.text.substr(start, src.pos - start)));
        } else if (next == '\'' && !in_quotes) {
            // bash's $'...', whose backslash escapes are decoded. Its end is found first, a
            // backslash pairing with the one byte after it, and only what it encloses is
            // decoded: in $'\c'; sudo x the quote ends before ";", although "\c" would take the
            // next byte as its argument.
            src.pos += 2;
            const std::size_t body = src.pos;
            while (!src.at_end() && src.peek() != '\'') src.pos += src.peek() == '\\' ? 2 : 1;
            src.pos = std::min(src.pos, src.text.size());
            const std::string_view enclosed = src.text.substr(body, src.pos - body);
            std::string text;
            for (std::size_t i = 0; i < enclosed.size();) {
                if (enclosed[i] == '\\')
                    i = decode_ansi_c_escape(enclosed, i + 1, text);
                else
                    text.push_back(enclosed[i++]);
            }
            src.pos = std::min(src.pos + 1, src.text.size());
            word.add_text(text, true);
            word.quoted = true;
        } else if (next == '"' && !in_quotes) {
            src.pos += 2;
            read_double_quoted(src, word);
        } else if (is_name_start(next) || is_ascii_digit(next) ||
                   (next > 0 && std::string_view("@*#?$!-").find(static_cast<char>(next)) != std::string_view::npos)) {
            src.pos += 2;
            if (is_name_start(next))
                while (is_name_char(src.peek())) ++src.pos;
            Part part;
            part.kind = Part::Kind::Variable;
            part.text = src.text.substr(start + 1, src.pos - start - 1);
            part.raw = src.text.substr(start, src.pos - start);
            part.quoted = in_quotes;
            word.add_expansion(std::move(part));
        } else {
            word.add_text("$", in_quotes);
            ++src.pos;
        }
    }

    // ${NAME}, ${NAME[SUB]}, ${NAME:-WORD} and the other operators; ${#NAME} and ${!NAME}
    // are taken as unknown values.
    void read_braced_parameter(Source& src, Word& word, bool in_quotes) {
        Nest nest(*this);
        if (!nest.ok()) return;
        std::size_t start = src.pos;
        src.pos += 2;
        Part part;
        part.kind = Part::Kind::Variable;
        part.quoted = in_quotes;
        Word scratch;
        bool unknown = src.peek() == '!' || (src.peek() == '#' && src.peek(1) != '}');
        if (unknown) ++src.pos;
        std::size_t name_start = src.pos;
        if (is_name_start(src.peek()))
            while (is_name_char(src.peek())) ++src.pos;
        else if (is_ascii_digit(src.peek()))
            while (is_ascii_digit(src.peek())) ++src.pos;
        else if (src.peek() > 0 && std::string_view("@*#?$!-").find(static_cast<char>(src.peek())) != std::string_view::npos &&
                 !(src.peek() == '$' && src.peek(1) > 0 && std::string_view("{([").find(static_cast<char>(src.peek(1))) != std::string_view::npos))
            ++src.pos;  // a "$" before "{", "(" or "[" opens a nested expansion instead: ${${}}
        part.text = src.text.substr(name_start, src.pos - name_start);
        // While bash looks for the closing "}" it pairs "$$", so a "$" after the name "$"
        // starts nothing: in ${$${} the first "}" closes.
        if (part.text == "$" && src.peek() == '$') ++src.pos;
        if (src.peek() == '[') {
            ++src.pos;
            read_word(src, scratch, "]}", in_quotes);
            if (src.peek() == ']') ++src.pos;
            // An indexed array's subscript is arithmetic, quoted or not: ${a['$(id)']} runs id.
            if (scratch.quoted) scan_expansions_in(text_of(scratch));
        }
        bool prompt = false;
        if (!src.at_end() && src.peek() != '}') {
            std::string_view rest = src.text.substr(src.pos);
            prompt = rest.substr(0, 3) == "@P}";
            std::size_t op = rest.substr(0, 2) == ":-" || rest.substr(0, 2) == ":=" || rest.substr(0, 2) == ":+" ? 2
                             : rest[0] == '-' || rest[0] == '=' || rest[0] == '+'                                  ? 1
                                                                                                                   : 0;
            src.pos += op;
            Word alternative;
            read_word(src, op > 0 ? alternative : scratch, "}", in_quotes);
            // Other operators (substrings, replacements, case) give a value derived from the
            // variable's own, which stands for them.
            if (op > 0) part.alternatives.push_back(std::move(alternative));
        }
        if (src.peek() == '}') ++src.pos;
        part.raw = src.text.substr(start, src.pos - start);
        // ${NAME@P} expands the value as a prompt, running its substitutions.
        if (prompt && !unknown)
            for (const auto& value : variable_values(part, Expansion::Name, 0)) scan_expansions_in(unescape(value));
        if (unknown || part.text.empty()) {
            word.add_expansion(opaque(part.raw));
            return;
        }
        word.add_expansion(std::move(part));
    }

    void read_backtick(Source& src, Word& word) {
        std::size_t start = src.pos++;
        std::string body;
        while (!src.at_end()) {
            char c = src.text[src.pos];
            if (c == '`') {
                ++src.pos;
                break;
            }
            if (c == '\\' && src.pos + 1 < src.text.size()) {
                char next = src.text[src.pos + 1];
                if (next == '`' || next == '\\' || next == '$') {
                    body.push_back(next);
                    src.pos += 2;
                    continue;
                }
            }
            body.push_back(c);
            ++src.pos;
        }
        scan_text(body);
        word.add_expansion(opaque(src.text.substr(start, src.pos - start)));
    }

    // After "((" or "$((": true when an arithmetic expression closes with "))" (or the text
    // ends); false when the first ")" at its level stands alone, which makes it a subshell.
    // After "$[" (`open` "["): up to its "]". Only the substitutions inside arithmetic run. The
    // end is found as bash finds it: quotes, escapes and substitutions hide a ")", but "${" is
    // not paired with its "}", so a "))" inside one ends the arithmetic and what follows runs.
    bool scan_arithmetic(Source& src, char open = '(') {
        Nest nest(*this);
        if (!nest.ok()) return true;
        const char close = open == '(' ? ')' : ']';
        int level = 0;
        Word scratch;
        while (!src.at_end() && !refusal_) {
            int c = src.peek();
            if (c == open) {
                ++level;
                ++src.pos;
            } else if (c == close) {
                if (level == 0) {
                    if (close == ']') {
                        ++src.pos;
                        return true;
                    }
                    if (src.peek(1) != ')') return false;
                    src.pos += 2;
                    return true;
                }
                --level;
                ++src.pos;
            } else if (c == '\'') {
                // The quotes hide an end from bash's parser, yet what they enclose is expanded
                // as in double quotes: (( '$(id)' )) runs id.
                auto close_quote = src.text.find('\'', src.pos + 1);
                std::size_t end = close_quote == std::string_view::npos ? src.text.size() : close_quote;
                scan_expansions_in(src.text.substr(src.pos + 1, end - src.pos - 1));
                src.pos = std::min(end + 1, src.text.size());
            } else if (c == '$' && src.peek(1) == '{') {
                src.pos += 2;
            } else if (c == '$') {
                read_dollar(src, scratch, false);
            } else if (c == '`') {
                read_backtick(src, scratch);
            } else if (c == '"') {
                ++src.pos;
                read_double_quoted(src, scratch);
            } else if (c == '\\') {
                src.pos = std::min(src.pos + 2, src.text.size());
            } else {
                ++src.pos;
            }
        }
        return true;
    }

    // --- command lists -----------------------------------------------------------------

    // A text read on its own: a backtick's, or one that eval or sh -c runs.
    void scan_text(std::string_view text) {
        Source src{text};
        const int substitutions = substitutions_;
        substitutions_ = 0;
        scan_list(src, false);
        substitutions_ = substitutions;
    }

    // The command list of "$(", "<(" or ">(", up to its ")". bash reads it apart: here-documents
    // pending outside wait for the line after it, and one opened inside may end on a line that
    // only starts with its delimiter, the rest of that line read on.
    void scan_substitution(Source& src) {
        auto outside = std::move(src.heredocs);
        src.heredocs.clear();
        ++substitutions_;
        scan_list(src, true);
        --substitutions_;
        // Those opened inside and left unread come first.
        src.heredocs.insert(src.heredocs.end(), outside.begin(), outside.end());
    }

    // A list of commands, up to the end of `src` or, with `until_paren`, the ")" that closes
    // a substitution.
    void scan_list(Source& src, bool until_paren) {
        Nest nest(*this);
        if (!nest.ok()) return;
        std::vector<Frame> frames;
        State state;
        Token token;
        while (!refusal_) {
            next_token(src, token, reading_of(state));
            if (refusal_) break;
            // '' and "" are words to bash (an option's value, say) but make no token.
            const bool empty_word = token.kind == Token::Kind::Word && token.word.parts.empty() && !token.word.array;
            if (tokens_ != nullptr && depth_ == 1 && !empty_word) record(token);
            if (token.kind == Token::Kind::End) break;
            if (token.kind == Token::Kind::Word) {
                handle_word(frames, state, token.word);
            } else if (token.kind == Token::Kind::LParen) {
                open_paren(src, frames, state);
            } else if (token.kind == Token::Kind::RParen) {
                if (close_paren(frames, state) && until_paren) break;
            } else if (token.kind != Token::Kind::Redirect) {
                separate(token.kind, frames, state);
            } else if (state.mode == Mode::Conditional) {  // "<" or ">" and its right operand
                state.cond = Cond::Operator;
            } else if (state.mode == Mode::Command) {
                state.prefixed = true;
            }
        }
        if (!refusal_) finish_command(state);
        for (auto frame : frames)
            if (frame == Frame::ParenNoArith) --no_arith_;
    }

    static Reading reading_of(const State& state) {
        if (state.mode != Mode::Conditional) return Reading::Word;
        if (state.cond == Cond::Regex) return Reading::Regex;
        return state.cond == Cond::Pattern ? Reading::Pattern : Reading::Word;
    }

    void record(const Token& token) {
        auto separator = [&] {
            if (tokens_->empty() || !tokens_->back().is_separator()) tokens_->push_back(ShellToken::separator());
        };
        switch (token.kind) {
            case Token::Kind::End: break;
            case Token::Kind::Word: tokens_->push_back(ShellToken::word(token.word.literal)); break;
            case Token::Kind::Redirect:
                tokens_->push_back(ShellToken::word(token.op));
                if (!token.word.literal.empty()) tokens_->push_back(ShellToken::word(token.word.literal));
                break;
            default: separator();
        }
    }

    void separate(Token::Kind kind, std::vector<Frame>& frames, State& state) {
        if (state.mode == Mode::Conditional &&
            (kind == Token::Kind::AndIf || kind == Token::Kind::OrIf || kind == Token::Kind::Newline)) {
            if (kind != Token::Kind::Newline) state.cond = Cond::Operand;
            return;
        }
        bool in_pattern = !frames.empty() && frames.back() == Frame::CasePattern;
        if (in_pattern && (kind == Token::Kind::Pipe || kind == Token::Kind::Newline)) return;
        finish_command(state);
        if (kind == Token::Kind::CaseEnd && !frames.empty() && frames.back() == Frame::CaseBody)
            frames.back() = Frame::CasePattern;
    }

    void open_paren(Source& src, std::vector<Frame>& frames, State& state) {
        if (state.mode == Mode::Conditional) {
            state.cond = Cond::Operand;
            return;
        }
        if (!frames.empty() && frames.back() == Frame::CasePattern) return;  // case's optional "("
        if (no_arith_ == 0 && src.peek() == '(' &&
            (state.mode == Mode::ForName || (state.mode == Mode::Command && keyword_allowed(state)))) {
            std::size_t second = src.pos;
            auto heredocs = src.heredocs.size();
            ++src.pos;
            if (scan_arithmetic(src)) {
                // for (( ... )) goes on with its body, "do" or a "{" group, with or without a
                // separator before it.
                if (state.mode == Mode::ForName)
                    begin_command(state);
                else
                    state.mode = Mode::Ignore;
                return;
            }
            if (refusal_) return;
            // "((" that is not arithmetic: a subshell inside a subshell, read again as such.
            src.pos = second;
            src.heredocs.resize(heredocs);
            finish_command(state);
            frames.push_back(Frame::ParenNoArith);
            ++no_arith_;
            return;
        }
        finish_command(state);
        frames.push_back(Frame::Paren);
    }

    // True when the ")" closes the list itself.
    bool close_paren(std::vector<Frame>& frames, State& state) {
        if (state.mode == Mode::Conditional) {
            state.cond = Cond::Operator;
            return false;
        }
        if (!frames.empty() && frames.back() == Frame::CasePattern) {
            frames.back() = Frame::CaseBody;
            state = State{};
            return false;
        }
        finish_command(state);
        if (!frames.empty() && (frames.back() == Frame::Paren || frames.back() == Frame::ParenNoArith)) {
            if (frames.back() == Frame::ParenNoArith) --no_arith_;
            frames.pop_back();
            return false;
        }
        return true;
    }

    void finish_command(State& state) {
        if (state.mode == Mode::Eval)
            for (const auto& text : state.eval_texts) {
                scan_text(text);
                if (refusal_) return;
            }
        state = State{};
    }

    void handle_word(std::vector<Frame>& frames, State& state, const Word& word) {
        if (!frames.empty() && frames.back() == Frame::CasePattern) {
            if (word.is("esac")) {
                frames.pop_back();
                state = State{};
            }
            return;
        }
        switch (state.mode) {
            case Mode::CaseSubject: state.mode = Mode::CaseIn; return;
            case Mode::CaseIn:
                if (word.is("in")) frames.push_back(Frame::CasePattern);
                state.mode = Mode::Ignore;
                return;
            case Mode::ForName:
                state.for_name = word.literal;
                state.mode = Mode::ForIn;
                return;
            case Mode::ForIn:
                if (word.is("in"))
                    state.mode = Mode::ForList;
                else if (word.is("do"))
                    begin_command(state);
                else
                    state.mode = Mode::Ignore;
                return;
            case Mode::ForList: record_value(state.for_name, word); return;
            case Mode::FunctionName: state.mode = Mode::Command; return;
            case Mode::Conditional:
                if (word.is("]]"))
                    state.mode = Mode::Ignore;
                else
                    state.cond = after_condition_word(state.cond, word);
                return;
            default: break;
        }
        // coproc NAME may be followed by a compound command, and only right after NAME:
        // "coproc x y case" and "coproc env x case" run a simple command.
        bool compound_after_coproc = state.coproc == 2 && one_of(compound_openers, word.literal);
        if (state.coproc > 0) state.coproc = state.coproc == 1 ? 2 : 0;
        if (word.plain() && (keyword_allowed(state) || compound_after_coproc) && apply_keyword(frames, state, word.literal))
            return;
        feed(state, arg_of(word));
    }

    // Where `word` leaves [[ ... ]]: bash reads the word after an "=~" operator as a regular
    // expression and the one after "==", "=" or "!=" as a pattern; "=~" where an operand
    // belongs is an operand.
    static Cond after_condition_word(Cond at, const Word& word) {
        static constexpr std::string_view unary_operators = "abcdefghknoprstuvwxzGLNORS";
        switch (at) {
            case Cond::Operand:
                if (word.is("!")) return Cond::Operand;
                if (word.plain() && word.literal.size() == 2 && word.literal[0] == '-' &&
                    unary_operators.find(word.literal[1]) != std::string_view::npos)
                    return Cond::UnaryOperand;
                return Cond::Operator;
            case Cond::Operator:
                if (word.is("=~")) return Cond::Regex;
                if (word.is("==") || word.is("=") || word.is("!=")) return Cond::Pattern;
                return Cond::BinaryOperand;
            default: return Cond::Operator;
        }
    }

    // A reserved word in command position; false when `word` is none.
    static bool apply_keyword(std::vector<Frame>& frames, State& state, std::string_view word) {
        static constexpr std::array<std::string_view, 12> stay{"!",    "{",     "}",  "if", "then", "elif",
                                                               "else", "fi", "while", "until", "do", "done"};
        Mode mode = Mode::Command;
        if (word == "case")
            mode = Mode::CaseSubject;
        else if (word == "for" || word == "select")
            mode = Mode::ForName;
        else if (word == "function")
            mode = Mode::FunctionName;
        else if (word == "[[")
            mode = Mode::Conditional;
        else if (word == "esac") {
            if (!frames.empty() && frames.back() == Frame::CaseBody) frames.pop_back();
        } else if (word != "coproc" && !one_of(stay, word))
            return false;
        begin_command(state);
        state.mode = mode;
        state.coproc = word == "coproc" ? 1 : 0;
        return true;
    }

    // --- simple commands ---------------------------------------------------------------

    void feed(State& state, Arg arg) {
        std::optional<Arg> next = arg;
        // A loop, not recursion: env -S-S-S... hands on one word after another.
        while (next && !refusal_) next = step(state, *next);
    }

    std::optional<Arg> step(State& state, const Arg& arg) {
        std::string_view literal = arg.literal;
        if (state.find_exec > 0) {
            if (literal == ";" || (literal == "+" && state.after_braces)) {
                int level = state.find_exec - 1;
                finish_command(state);
                state.find_exec = level;
                state.mode = Mode::Find;
                return std::nullopt;
            }
            state.after_braces = literal == "{}";
        }
        switch (state.mode) {
            case Mode::Command: return command_position(state, arg);
            case Mode::Shell: shell_argument(state, arg); break;
            case Mode::Eval: eval_argument(state, arg); break;
            case Mode::Trap:
                if (literal.size() > 1 && literal[0] == '-') break;  // -l, -p, --
                scan_argument_text(arg);
                state.mode = Mode::Ignore;
                break;
            case Mode::Alias:
                if (auto eq = literal.find('='); eq != std::string_view::npos) scan_text(literal.substr(eq + 1));
                break;
            case Mode::Mapfile: mapfile_argument(state, arg); break;
            case Mode::Declare:
                if (is_assignment_word(literal)) record_assignment(arg);
                break;
            case Mode::Find:
                if (one_of(find_exec_actions, literal)) {
                    int level = state.find_exec + 1;
                    begin_command(state);
                    state.find_exec = level;
                }
                break;
            default: break;
        }
        return std::nullopt;
    }

    std::optional<Arg> command_position(State& state, const Arg& arg) {
        std::string_view literal = arg.literal;
        if (state.split_next) {
            // An option value is consumed before anything else, so that an assignment-shaped
            // value ("exec -a X=1 sudo") cannot leave the skip pending for the real command.
            state.split_next = false;
            return split_argument(state, arg);
        }
        if (state.skip_next) {
            state.skip_next = false;
            return std::nullopt;
        }
        if (is_assignment_word(literal)) {
            record_assignment(arg);
            state.prefixed = true;
            return std::nullopt;
        }
        if (state.wrapper != nullptr && !literal.empty() && literal[0] == '-') {
            // command -v and -V describe the names after them and run none.
            if (state.wrapper->name == "command" && literal.substr(0, 2) != "--" &&
                literal.find_first_of("vV") != std::string_view::npos) {
                state.mode = Mode::Ignore;
                return std::nullopt;
            }
            auto effect = option_effect(*state.wrapper, literal);
            switch (effect.kind) {
                case OptionEffect::Kind::None: break;
                case OptionEffect::Kind::SkipNext: state.skip_next = true; break;
                case OptionEffect::Kind::SplitNext: state.split_next = true; break;
                case OptionEffect::Kind::SplitText: return split_text(state, effect.split_text, arg.env_plain);
            }
            return std::nullopt;
        }
        if (state.wrapper != nullptr && state.wrapper->takes_duration && !state.duration_seen) {
            state.duration_seen = true;
            return std::nullopt;
        }
        command_word(state, arg);
        return std::nullopt;
    }

    // env -S TEXT: TEXT's fields continue env's arguments.
    std::optional<Arg> split_argument(State& state, const Arg& arg) {
        if (arg.word == nullptr || !arg.word->expands) return split_text(state, arg.literal, arg.env_plain);
        branch(state, expand(*arg.word, Expansion::Text), [&](State& branch_state, const std::string& candidate) {
            std::string text = unescape(candidate);
            if (auto next = split_text(branch_state, text, false)) feed(branch_state, *next);
        });
        return std::nullopt;
    }

    // A text made of one plain field is handed back as the next word, so that a chain of
    // such options costs no copies and no stack.
    std::optional<Arg> split_text(State& state, std::string_view text, bool known_plain) {
        if (known_plain || is_env_plain(text)) return Arg{text, text, nullptr, true};
        Nest nest(*this);
        if (!nest.ok()) return std::nullopt;
        auto fields = env_split(text);
        for (const auto& field : fields) {
            feed(state, arg_of(field));
            if (refusal_) break;
        }
        return std::nullopt;
    }

    void command_word(State& state, const Arg& arg) {
        if (arg.word != nullptr && arg.word->expands) {
            auto candidates = expand(*arg.word, Expansion::Name);
            if (refusal_) return;
            if (candidates.empty()) {
                // Built at run time from outside the text: allowed (see the header).
                state.mode = Mode::Ignore;
                return;
            }
            branch(state, candidates, [&](State& branch_state, const std::string& candidate) {
                feed_fields(branch_state, candidate);
            });
            return;
        }
        if (arg.pattern.find('{') != std::string_view::npos) {
            auto words = brace_expand(arg.pattern);
            if (refusal_) return;
            if (words.size() != 1 || words[0] != arg.pattern) {
                // bash runs the first word with the others as its arguments; each is checked
                // as a command all the same.
                for (const auto& word : words) {
                    check_name(word);
                    if (refusal_) return;
                }
                std::vector<Field> fields;
                for (auto& word : words)
                    if (!word.empty()) fields.push_back({word, unescape(word)});
                for (const auto& field : fields) feed(state, arg_of(field));
                return;
            }
        }
        check_name(arg.pattern);
        if (refusal_) return;
        enter_command(state, command_name(arg.literal));
    }

    void check_name(std::string_view pattern) {
        std::string base = to_ascii_lower(basename_of(pattern));
        if (auto glob = compile_glob(base)) {
            for (const auto& name : blocked_)
                if (glob_matches(*glob, name)) return refuse(CommandRefusal::Reason::BlockedName, name);
            return;
        }
        std::string name = unescape(base);
        if (blocked_.contains(name)) refuse(CommandRefusal::Reason::BlockedName, std::move(name));
    }

    // What the words after command `name` mean.
    static void enter_command(State& state, const std::string& name) {
        if (const auto* wrapper = find_wrapper(name)) {
            state.wrapper = wrapper;
            // A nested "timeout" brings its own duration.
            state.duration_seen = false;
            return;
        }
        state.mode = Mode::Ignore;
        if (one_of(shells, name))
            state.mode = Mode::Shell;
        else if (name == "eval") {
            state.mode = Mode::Eval;
            state.eval_texts = {std::string()};
        } else if (name == "trap")
            state.mode = Mode::Trap;
        else if (name == "alias")
            state.mode = Mode::Alias;
        else if (name == "mapfile" || name == "readarray")
            state.mode = Mode::Mapfile;
        else if (one_of(declaration_builtins, name))
            state.mode = Mode::Declare;
        else if (name == "find")
            state.mode = Mode::Find;
    }

    void shell_argument(State& state, const Arg& arg) {
        std::string_view literal = arg.literal;
        if (state.skip_next) {
            state.skip_next = false;
            return;
        }
        if (!state.options_done && literal.size() > 1 && (literal[0] == '-' || literal[0] == '+')) {
            if (literal == "--") {
                state.options_done = true;
            } else if (literal.substr(0, 2) == "--") {
                if (literal == "--rcfile" || literal == "--init-file") state.skip_next = true;
                // fish spells -c also as --command[=TEXT].
                if (literal == "--command") state.shell_command = true;
                if (literal.substr(0, 10) == "--command=") {
                    scan_text(literal.substr(10));
                    state.mode = Mode::Ignore;
                }
            } else {
                for (char c : literal.substr(1)) {
                    if (c == 'c' && literal[0] == '-') state.shell_command = true;
                    if (c == 'o' || c == 'O') state.skip_next = true;
                }
            }
            return;
        }
        if (state.shell_command) scan_argument_text(arg);
        state.mode = Mode::Ignore;
    }

    // mapfile -C CALLBACK runs the callback as a command line while it reads.
    void mapfile_argument(State& state, const Arg& arg) {
        std::string_view literal = arg.literal;
        if (state.callback_next || state.skip_next) {
            if (state.callback_next) scan_argument_text(arg);
            state.callback_next = state.skip_next = false;
            return;
        }
        if (literal.size() < 2 || literal[0] != '-' || literal == "--") return;
        for (std::size_t at = 1; at < literal.size(); ++at) {
            const char option = literal[at];
            if (std::string_view("CdnOsuc").find(option) == std::string_view::npos) continue;
            // The value is the rest of the word, or the next word.
            if (at + 1 < literal.size()) {
                if (option == 'C') scan_text(literal.substr(at + 1));
            } else {
                (option == 'C' ? state.callback_next : state.skip_next) = true;
            }
            return;
        }
    }

    void eval_argument(State& state, const Arg& arg) {
        // eval -- TEXT: the "--" only ends options.
        if (!state.options_done && arg.literal == "--") {
            state.options_done = true;
            return;
        }
        state.options_done = true;
        std::vector<std::string> pieces;
        if (arg.word != nullptr && arg.word->expands)
            for (const auto& candidate : expand(*arg.word, Expansion::Text)) pieces.push_back(unescape(candidate));
        else
            pieces.emplace_back(arg.literal);
        combine(state.eval_texts, pieces, " ");
    }

    // A word whose value is a command line: sh -c's operand, trap's action.
    void scan_argument_text(const Arg& arg) {
        if (arg.word == nullptr || !arg.word->expands) return scan_text(arg.literal);
        for (const auto& candidate : expand(*arg.word, Expansion::Text)) {
            scan_text(unescape(candidate));
            if (refusal_) return;
        }
    }

    // Runs `each` on a copy of `state` per candidate; the state that goes on is the first
    // one still looking for a command (an empty value or a wrapper), else the first.
    template <typename Each>
    void branch(State& state, const std::vector<std::string>& candidates, Each each) {
        std::optional<State> chosen;
        for (const auto& candidate : candidates) {
            State copy = state;
            each(copy, candidate);
            if (refusal_) return;
            if (!chosen || (chosen->mode != Mode::Command && copy.mode == Mode::Command)) chosen = std::move(copy);
        }
        if (chosen) state = std::move(*chosen);
    }

    // The fields an expanded command word gives, fed as the command and its first arguments.
    void feed_fields(State& state, std::string_view candidate) {
        std::vector<Field> fields;
        for (const auto& word : brace_expand(candidate)) {
            std::size_t start = 0;
            auto add = [&](std::size_t end) {
                if (end > start) {
                    std::string piece = word.substr(start, end - start);
                    fields.push_back({piece, unescape(piece)});
                }
            };
            for (std::size_t i = 0; i < word.size(); ++i) {
                if (word[i] == '\\') {
                    ++i;
                } else if (field_separators_.find(word[i]) != std::string::npos) {
                    add(i);
                    start = i + 1;
                }
            }
            add(word.size());
        }
        for (const auto& field : fields) {
            feed(state, arg_of(field));
            if (refusal_) return;
        }
    }

    // --- variables ---------------------------------------------------------------------

    void record_assignment(const Arg& arg) {
        if (arg.word == nullptr || !recording_) return;
        const Word& word = *arg.word;
        std::string name(assigned_name(word.literal));
        bool append = word.literal.compare(name.size(), 2, "+=") == 0;
        // A prompt is expanded each time it is shown (PS4 under set -x), running its
        // substitutions even when the value was quoted.
        static constexpr std::array<std::string_view, 4> prompts{"PS0", "PS1", "PS2", "PS4"};
        if (one_of(prompts, name) && !word.array) {
            const std::string text = text_of(word);
            if (auto eq = text.find('='); eq != std::string::npos) scan_expansions_in(std::string_view(text).substr(eq + 1));
        }
        if (word.array) {
            for (const auto& element : word.elements) record_value(name, element);
            return;
        }
        Word value = word;
        auto& first = value.parts.front().text;
        for (std::size_t i = 0; i < first.size(); ++i) {
            if (first[i] == '\\') {
                ++i;
            } else if (first[i] == '=') {
                first.erase(0, i + 1);
                break;
            }
        }
        if (name == "IFS")
            for (char c : unescape(first))
                if (field_separators_.find(c) == std::string::npos) field_separators_.push_back(c);
        if (append) {
            // NAME+=VALUE: the old value followed by the new one.
            Part old;
            old.kind = Part::Kind::Variable;
            old.text = name;
            old.raw = "$" + name;
            Word joined;
            joined.expands = true;
            joined.parts.push_back(std::move(old));
            for (auto& part : value.parts) joined.parts.push_back(part);
            values_[name].push_back(std::move(joined));
        }
        record_value(name, std::move(value));
    }

    void record_value(const std::string& name, Word value) {
        if (recording_) values_[name].push_back(std::move(value));
    }

    bool values_grew() const {
        for (const auto& [name, count] : looked_up_) {
            auto found = values_.find(name);
            if (found != values_.end() && found->second.size() > count) return true;
        }
        return false;
    }

    enum class Expansion {
        Name,  // a command name: a part that is not known makes the word unknown
        Text,  // a command line: a part that is not known stays as written
    };

    // The values a word may take, in pattern form.
    std::vector<std::string> expand(const Word& word, Expansion how, int level = 0) {
        // In a command name, a part not known from the text stands for nothing when other
        // parts are known ($(true)sudo and ${unset}sudo run sudo); a name made only of
        // unknown parts is not resolved.
        bool known = how == Expansion::Text || std::any_of(word.parts.begin(), word.parts.end(), [&](const Part& part) {
                         return part.kind == Part::Kind::Text ||
                                (part.kind == Part::Kind::Variable && (values_.contains(part.text) || !part.alternatives.empty()));
                     });
        std::vector<std::string> out{std::string()};
        for (const auto& part : word.parts) {
            if (part.kind == Part::Kind::Text) {
                for (auto& o : out) {
                    charge(part.text.size());
                    o += part.text;
                }
            } else {
                auto choices = part.kind == Part::Kind::Variable ? variable_values(part, how, level)
                               : how == Expansion::Text         ? std::vector<std::string>{escaped(part.raw)}
                                                                : std::vector<std::string>{};
                if (choices.empty() && !known) return {};
                if (choices.empty()) choices.emplace_back();
                combine(out, choices, "");
            }
            if (refusal_) return {};
        }
        return out;
    }

    std::vector<std::string> variable_values(const Part& part, Expansion how, int level) {
        std::vector<std::string> choices;
        auto found = values_.find(part.text);
        if (recording_) {
            auto& seen = looked_up_[part.text];
            seen = std::max(seen, found == values_.end() ? 0 : found->second.size());
        }
        if (found != values_.end() && level < max_value_depth) {
            for (const auto& value : found->second) {
                charge(value_step_cost);
                if (refusal_) return {};
                for (auto& candidate : expand(value, how, level + 1))
                    choices.push_back(part.quoted ? escaped(unescape(candidate)) : std::move(candidate));
            }
        }
        for (const auto& alternative : part.alternatives) {
            charge(value_step_cost);
            if (refusal_) return {};
            for (auto& candidate : expand(alternative, how, level + 1)) choices.push_back(std::move(candidate));
        }
        if (choices.empty() && how == Expansion::Text) choices.push_back(escaped(part.raw));
        return choices;
    }

    // Every text of `out` followed by `joiner` and each of `choices`.
    void combine(std::vector<std::string>& out, const std::vector<std::string>& choices, std::string_view joiner) {
        if (out.size() * choices.size() > max_alternatives) return refuse(CommandRefusal::Reason::TooComplex);
        if (choices.size() == 1) {
            for (auto& o : out) {
                charge(joiner.size() + choices[0].size());
                if (!o.empty()) o += joiner;
                o += choices[0];
            }
            return;
        }
        std::vector<std::string> next;
        for (const auto& o : out)
            for (const auto& choice : choices) {
                charge(o.size() + joiner.size() + choice.size());
                if (refusal_) return;
                next.push_back(o.empty() ? choice : o + std::string(joiner) + choice);
            }
        out = std::move(next);
    }

    // --- brace expansion ---------------------------------------------------------------

    // The words bash's brace expansion makes of `pattern` ("{a,b}c" gives "ac" and "bc",
    // "{a..c}" gives "a", "b" and "c"), in order.
    std::vector<std::string> brace_expand(std::string_view pattern) {
        Nest nest(*this);
        if (!nest.ok()) return {};
        auto found = first_brace(pattern);
        if (!found) return {std::string(pattern)};
        auto [open, close, alternatives] = std::move(*found);
        std::vector<std::string> out;
        for (const auto& alternative : alternatives) {
            charge(open + alternative.size() + pattern.size() - close - 1);
            if (refusal_) return {};
            std::string word = std::string(pattern.substr(0, open)) + alternative + std::string(pattern.substr(close + 1));
            for (auto& expanded : brace_expand(word)) {
                if (out.size() >= max_alternatives) refuse(CommandRefusal::Reason::TooComplex);
                if (refusal_) return {};
                out.push_back(std::move(expanded));
            }
        }
        return out;
    }

    struct Brace {
        std::size_t open = 0, close = 0;
        std::vector<std::string> alternatives;
    };

    // The leftmost "{...}" with a comma at its level or a sequence inside.
    std::optional<Brace> first_brace(std::string_view pattern) {
        struct Open {
            std::size_t at;
            bool comma;
        };
        std::vector<Open> opens;
        std::optional<std::pair<std::size_t, std::size_t>> best;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            if (c == '\\') {
                ++i;
            } else if (c == '{') {
                opens.push_back({i, false});
            } else if (c == ',' && !opens.empty()) {
                opens.back().comma = true;
            } else if (c == '}' && !opens.empty()) {
                Open open = opens.back();
                opens.pop_back();
                std::string_view body = pattern.substr(open.at + 1, i - open.at - 1);
                if ((open.comma || (body.size() <= 64 && parse_sequence(body))) && (!best || open.at < best->first))
                    best = std::make_pair(open.at, i);
            }
        }
        if (!best) return std::nullopt;
        Brace brace{best->first, best->second, {}};
        std::string_view body = pattern.substr(brace.open + 1, brace.close - brace.open - 1);
        if (auto items = sequence(body)) {
            brace.alternatives = std::move(*items);
            return brace;
        }
        int level = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= body.size(); ++i) {
            if (i < body.size() && body[i] == '\\') {
                ++i;
                continue;
            }
            if (i < body.size() && body[i] == '{') ++level;
            if (i < body.size() && body[i] == '}') --level;
            if (i == body.size() || (body[i] == ',' && level == 0)) {
                brace.alternatives.emplace_back(body.substr(start, i - start));
                start = i + 1;
            }
        }
        return brace;
    }

    // A brace sequence: {X..Y} or {X..Y..STEP}, X and Y both integers or both single
    // characters.
    struct Sequence {
        long long first = 0, last = 0, step = 1;
        bool characters = false;
        long long count() const { return (first <= last ? last - first : first - last) / step + 1; }
    };

    // The sequence `body` (what is between the braces) stands for, or nothing.
    static std::optional<Sequence> parse_sequence(std::string_view body) {
        auto dots = body.find("..");
        if (dots == std::string_view::npos) return std::nullopt;
        std::string_view from = body.substr(0, dots), to = body.substr(dots + 2), step_text;
        if (auto more = to.find(".."); more != std::string_view::npos) {
            step_text = to.substr(more + 2);
            to = to.substr(0, more);
        }
        auto integer = [](std::string_view text) -> std::optional<long long> {
            bool negative = !text.empty() && (text[0] == '-' || text[0] == '+');
            std::string_view digits = negative ? text.substr(1) : text;
            if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            long long value = std::stoll(std::string(digits));
            return text[0] == '-' ? -value : value;
        };
        Sequence sequence;
        if (!step_text.empty()) {
            auto parsed = integer(step_text);
            if (!parsed) return std::nullopt;
            sequence.step = *parsed == 0 ? 1 : (*parsed < 0 ? -*parsed : *parsed);
        }
        if (auto a = integer(from), b = integer(to); a && b) {
            sequence.first = *a;
            sequence.last = *b;
        } else if (from.size() == 1 && to.size() == 1 && from[0] != '\\' && to[0] != '\\') {
            sequence.first = static_cast<unsigned char>(from[0]);
            sequence.last = static_cast<unsigned char>(to[0]);
            sequence.characters = true;
        } else {
            return std::nullopt;
        }
        return sequence;
    }

    // The items of a sequence, or nothing when `body` is not one.
    std::optional<std::vector<std::string>> sequence(std::string_view body) {
        auto parsed = parse_sequence(body);
        if (!parsed) return std::nullopt;
        const long long count = parsed->count();
        if (count > static_cast<long long>(max_alternatives)) {
            refuse(CommandRefusal::Reason::TooComplex);
            return std::vector<std::string>{};
        }
        std::vector<std::string> items;
        const long long step = parsed->first <= parsed->last ? parsed->step : -parsed->step;
        for (long long i = 0, value = parsed->first; i < count; ++i, value += step)
            items.push_back(parsed->characters ? std::string(1, static_cast<char>(value)) : std::to_string(value));
        return items;
    }

    const std::set<std::string>& blocked_;
    std::vector<ShellToken>* tokens_;
    std::optional<CommandRefusal> refusal_;
    int depth_ = 0;
    int no_arith_ = 0;  // inside a "((" read again as subshells: "((" is not arithmetic there
    std::size_t budget_;
    bool recording_ = true;  // false on the second reading, which knows every value already
    bool extglob_;
    bool bash_blanks_;
    int substitutions_ = 0;  // the "$(", "<(" and ">(" being read around the current position
    int dry_ = 0;            // inside a piece that is read again as part of a larger text
    std::map<std::string, std::vector<Word>, std::less<>> values_;
    std::map<std::string, std::size_t, std::less<>> looked_up_;
    std::string field_separators_ = " \t\n";
};

}  // namespace

std::string CommandRefusal::message() const {
    switch (reason) {
        case Reason::TooLong:
            return fmt::format("command is longer than the {} bytes the local Quarvel system-boundary policy checks",
                               max_command_bytes);
        case Reason::TooComplex:
            return "command nests or expands too deeply for the local Quarvel system-boundary policy to check";
        case Reason::BlockedName: break;
    }
    return fmt::format("command '{}' is blocked by the local Quarvel system-boundary policy", name);
}

const std::set<std::string>& default_blocked_commands() {
    static const std::set<std::string> names{
        "mkfs",    "format",  "mount",   "umount",   "fdisk",    "dd",       "parted",  "diskpart", "sudo",
        "su",      "passwd",  "adduser", "useradd",  "usermod",  "groupadd", "chsh",    "visudo",   "shutdown",
        "reboot",  "halt",    "poweroff", "init",    "iptables", "firewall", "netsh",   "sfc",      "bcdedit",
        "reg",     "net",     "sc",      "runas",    "cipher",   "takeown"};
    return names;
}

std::set<std::string> blocked_commands_from(const std::optional<std::string>& setting) {
    if (!setting) return default_blocked_commands();
    std::set<std::string> names;
    std::string_view rest = *setting;
    while (true) {
        auto comma = rest.find(',');
        auto piece = utf8::trim(rest.substr(0, comma));
        if (!piece.empty()) names.insert(to_ascii_lower(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

std::set<std::string> blocked_commands(const Settings& settings) { return blocked_commands_from(settings.blocked_commands); }

std::vector<ShellToken> tokenize_command(std::string_view command, std::size_t expansion_budget) {
    static const std::set<std::string> none;
    std::vector<ShellToken> tokens;
    Scanner(none, &tokens, expansion_budget).check(command);
    return tokens;
}

std::optional<CommandRefusal> blocked_command_in(std::string_view command, const std::set<std::string>& blocked,
                                                 std::size_t expansion_budget) {
    if (command.size() > max_command_bytes) return CommandRefusal{CommandRefusal::Reason::TooLong, {}};
    // bash reads "@(", "!(", "*(", "+(" and "?(" differently with the extglob option on (a
    // pattern, one word) and off ("!" and a subshell, or a function's name). The text may set
    // the option itself, so it is read both ways.
    static constexpr std::array<std::string_view, 5> extglob_openers{"@(", "!(", "*(", "+(", "?("};
    const bool extglob = std::any_of(extglob_openers.begin(), extglob_openers.end(),
                                     [&](std::string_view opener) { return command.find(opener) != std::string_view::npos; });
    // The agent's reading splits words at white space that bash leaves inside a word, so
    // around it bash may see no reserved word where that reading does ("\rcase x in; sudo"
    // runs sudo). Such a text is read with bash's blanks too.
    const bool other_blanks = has_other_blanks(command);
    std::optional<CommandRefusal> refusal;
    for (bool bash_blanks : {false, true})
        for (bool with_extglob : {false, true})
            if (!refusal && (!bash_blanks || other_blanks) && (!with_extglob || extglob))
                refusal = Scanner(blocked, nullptr, expansion_budget, with_extglob, bash_blanks).check(command);
    return refusal;
}

}  // namespace quarvel::agent
