// The lexer: reads a command line as bash does and hands each command list's tokens to the rules.
// Words, quotes, expansions, substitutions, here-documents and arithmetic are read here.
#include "command_guard/lexer.hpp"

#include <algorithm>
#include <array>

#include "command_guard/command_position.hpp"
#include "command_guard/expansion.hpp"

namespace quarvel::agent::command_guard {
namespace {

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

}  // namespace

void Lexer::skip_blanks(Source& src) {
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

bool Lexer::is_blank(std::uint32_t cp) const { return bash_blanks_ ? cp == ' ' || cp == '\t' : utf8::is_white_space(cp); }

bool Lexer::ends_word(std::uint32_t cp) const {
    return cp == ';' || cp == '&' || cp == '|' || cp == '(' || cp == ')' || cp == '<' || cp == '>' ||
           cp == '\n' || (cp == '\r' && !bash_blanks_) || is_blank(cp);
}

bool Lexer::starts_process_substitution(const Source& src) {
    return (src.peek() == '<' || src.peek() == '>') && src.peek(1) == '(';
}

void Lexer::next_token(Source& src, Token& token, Reading reading) {
    token.word = Word{};
    token.op.clear();
    while (!scan_.refused()) {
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

void Lexer::read_redirect(Source& src, Token& token, std::string_view prefix) {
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
void Lexer::read_heredocs(Source& src) {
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
        if (scan_.refused()) return;
    }
}

// bash evaluates the subscript of a name or value that it reads as arithmetic (let,
// declare, printf -v, read, test -v, $((x)), ${!x}), and runs the substitutions in it even
// when the text was quoted: 'a[$(id)]' is read as if it ran.
void Lexer::scan_quoted_subscript(std::string_view literal) {
    const auto open = literal.find('[');
    if (open == std::string_view::npos) return;
    const auto subscript = literal.substr(open + 1);
    if (subscript.find("$(") == std::string_view::npos && subscript.find('`') == std::string_view::npos) return;
    scan_expansions_in(subscript);
}

// Only the substitutions of `text` run, as in a here-document body.
void Lexer::scan_expansions_in(std::string_view text) {
    Source body{text};
    Word scratch;
    while (!body.at_end() && !scan_.refused()) {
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
void Lexer::read_word(Source& src, Word& word, std::string_view stops, bool in_quotes, bool array_element,
               bool pattern) {
    while (!src.at_end() && !scan_.refused()) {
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

void Lexer::read_process_substitution(Source& src, Word& word) {
    std::size_t start = src.pos;
    src.pos += 2;
    scan_substitution(src);
    word.add_expansion(opaque(src.text.substr(start, src.pos - start)));
}

// The right operand of "=~" inside [[ ... ]]: no "|" ends it, and its parentheses are
// read as bash reads them.
void Lexer::read_regex_word(Source& src, Word& word) {
    while (!src.at_end() && !scan_.refused()) {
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
void Lexer::read_parenthesized(Source& src, Word& word) {
    int depth = 0;
    int substitution_depth = 0;  // the depth inside the outermost "<(" or ">(", 0 for none
    std::size_t substitution_body = 0;
    while (!src.at_end() && !scan_.refused()) {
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
void Lexer::read_piece(Source& src, Word& word, bool in_quotes, bool may_open_array) {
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
void Lexer::read_escape(Source& src, Word& word) {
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
void Lexer::read_array(Source& src, Word& word) {
    Scan::Nest nest(scan_);
    if (!nest.ok()) return;
    ++src.pos;
    word.array = true;
    while (!scan_.refused()) {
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
void Lexer::read_double_quoted(Source& src, Word& word, bool until_quote) {
    word.quoted = true;
    while (!src.at_end() && !scan_.refused()) {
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

void Lexer::read_dollar(Source& src, Word& word, bool in_quotes) {
    std::size_t start = src.pos;
    int next = src.peek(1);
    if (next == '(') {
        if (src.peek(2) == '(' && scan_.no_arith == 0) {
            // $(( is arithmetic when it ends in "))"; otherwise it is $( followed by a
            // subshell, and bash runs what is inside.
            std::size_t inner = src.pos + 2;
            auto heredocs = src.heredocs.size();
            src.pos += 3;
            if (!scan_arithmetic(src) && !scan_.refused()) {
                src.pos = inner;
                src.heredocs.resize(heredocs);
                ++scan_.no_arith;
                scan_substitution(src);
                --scan_.no_arith;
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
void Lexer::read_braced_parameter(Source& src, Word& word, bool in_quotes) {
    Scan::Nest nest(scan_);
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
        for (const auto& value : expander_.variable_values(part, Expansion::Name, 0)) scan_expansions_in(unescape(value));
    if (unknown || part.text.empty()) {
        word.add_expansion(opaque(part.raw));
        return;
    }
    word.add_expansion(std::move(part));
}

void Lexer::read_backtick(Source& src, Word& word) {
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
bool Lexer::scan_arithmetic(Source& src, char open) {
    Scan::Nest nest(scan_);
    if (!nest.ok()) return true;
    const char close = open == '(' ? ')' : ']';
    int level = 0;
    Word scratch;
    while (!src.at_end() && !scan_.refused()) {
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

// A text read on its own: a backtick's, or one that eval or sh -c runs.
void Lexer::scan_text(std::string_view text) {
    Source src{text};
    const int substitutions = substitutions_;
    substitutions_ = 0;
    scan_list(src, false);
    substitutions_ = substitutions;
}

// The command list of "$(", "<(" or ">(", up to its ")". bash reads it apart: here-documents
// pending outside wait for the line after it, and one opened inside may end on a line that
// only starts with its delimiter, the rest of that line read on.
void Lexer::scan_substitution(Source& src) {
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
void Lexer::scan_list(Source& src, bool until_paren) {
    Scan::Nest nest(scan_);
    if (!nest.ok()) return;
    CommandList list;
    Token token;
    while (!scan_.refused()) {
        next_token(src, token, CommandRules::reading(list));
        if (scan_.refused()) break;
        // '' and "" are words to bash (an option's value, say) but make no token.
        const bool empty_word = token.kind == Token::Kind::Word && token.word.parts.empty() && !token.word.array;
        if (tokens_ != nullptr && scan_.depth() == 1 && !empty_word) record(token);
        if (token.kind == Token::Kind::End) break;
        if (token.kind == Token::Kind::Word) {
            rules_.handle_word(list, token.word);
        } else if (token.kind == Token::Kind::LParen) {
            rules_.open_paren(src, list);
        } else if (token.kind == Token::Kind::RParen) {
            if (rules_.close_paren(list) && until_paren) break;
        } else if (token.kind != Token::Kind::Redirect) {
            rules_.separate(token.kind, list);
        } else {
            rules_.redirect(list);
        }
    }
    rules_.end_list(list);
}

// A top-level token, as tokenize_command gives it.
void Lexer::record(const Token& token) {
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

}  // namespace quarvel::agent::command_guard
