// The command guard's lexer. It reads a command line the way bash does and, for each command
// list it meets (the text itself, substitutions, backticks, the texts of eval and sh -c), hands
// the tokens to the command-position rules through a few calls: handle_word, separate,
// open_paren, close_paren and redirect for its tokens, end_list at its end. The rules call back
// for the texts they find to be command lines (scan_text) or to hold substitutions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command_guard/command_guard.hpp"
#include "command_guard/scan.hpp"
#include "command_guard/words.hpp"

namespace quarvel::agent::command_guard {

class CommandRules;
class Expander;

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

class Lexer {
   public:
    // `tokens`: where the top-level tokens go, or null. `extglob`: read the text as bash does
    // with the extglob option on. `bash_blanks`: only a space or a tab separates words and
    // only a line feed ends a command, as in bash; the agent's own reading also splits at a
    // carriage return and at every other white space.
    Lexer(Scan& scan, Expander& expander, CommandRules& rules, std::vector<ShellToken>* tokens, bool extglob,
          bool bash_blanks)
        : scan_(scan), expander_(expander), rules_(rules), tokens_(tokens), extglob_(extglob), bash_blanks_(bash_blanks) {}
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // A text read on its own: the command line, a backtick's, or one that eval or sh -c runs.
    void scan_text(std::string_view text);
    // Only the substitutions of `text` run, as in a here-document body.
    void scan_expansions_in(std::string_view text);
    // After "((" or "$((", or after "$[" with `open` "[": reads the arithmetic up to its end.
    // False when a ")" closes a subshell instead (see lexer.cpp).
    bool scan_arithmetic(Source& src, char open = '(');

   private:
    // Words.
    void skip_blanks(Source& src);
    bool is_blank(std::uint32_t cp) const;
    bool ends_word(std::uint32_t cp) const;
    static bool starts_process_substitution(const Source& src);
    void next_token(Source& src, Token& token, Reading reading);
    void read_redirect(Source& src, Token& token, std::string_view prefix);
    void read_heredocs(Source& src);
    void scan_quoted_subscript(std::string_view literal);
    void read_word(Source& src, Word& word, std::string_view stops, bool in_quotes, bool array_element = false,
                   bool pattern = false);
    void read_process_substitution(Source& src, Word& word);
    void read_regex_word(Source& src, Word& word);
    void read_parenthesized(Source& src, Word& word);
    void read_piece(Source& src, Word& word, bool in_quotes, bool may_open_array);
    static void read_escape(Source& src, Word& word);
    void read_array(Source& src, Word& word);
    void read_double_quoted(Source& src, Word& word, bool until_quote = true);
    void read_dollar(Source& src, Word& word, bool in_quotes);
    void read_braced_parameter(Source& src, Word& word, bool in_quotes);
    void read_backtick(Source& src, Word& word);

    // Command lists.
    void scan_substitution(Source& src);
    void scan_list(Source& src, bool until_paren);
    void record(const Token& token);

    Scan& scan_;
    Expander& expander_;
    CommandRules& rules_;
    std::vector<ShellToken>* tokens_;
    bool extglob_;
    bool bash_blanks_;
    int substitutions_ = 0;  // the "$(", "<(" and ">(" being read around the current position
    int dry_ = 0;            // inside a piece that is read again as part of a larger text
};

}  // namespace quarvel::agent::command_guard
