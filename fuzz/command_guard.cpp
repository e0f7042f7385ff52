// The command tokenizer and the blocked-name scanner. Besides not crashing (or taking time
// that grows faster than the command): a blocked name at command position is always found.
// For any command C, "sudo " + C is blocked, and so is C + "; sudo x" unless C leaves a
// construct open that would swallow the rest (a quote, an escape, a substitution, a group, a
// here-document, a comment or a "case" without its "esac"), holds a stray ")", a "}" that
// closes nothing where a command starts, an operator inside NAME=( ... ) on its last line, or
// a NUL byte; there bash would not run sudo either, or not as a command. Inputs this property
// flags are checked against bash itself.
//
// Expansions are budgeted in proportion to the input rather than to the longest command the
// agent accepts: the agent's fixed budget lets a few hundred bytes of braces and variables
// cost as much as 64 KiB of text, which keeps the fuzzer busy on cost it already knows is
// bounded. A refusal still counts as blocked, so the properties are unchanged.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "command_guard/command_guard.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quarvel;

enum class Array { No, Yes, Unknown };

// bash's word ends: a carriage return stays inside a word, so "\rl=(" is no assignment.
constexpr std::string_view word_ends = " \t\n;&|()<>";

// Whether the "(" at `paren` opens NAME=( ... ) as the guard reads it: it ends a plain word
// (no quote, escape or "$"; line continuations vanish) that is NAME, an optional [SUBSCRIPT]
// up to the first "]", an optional "+", then "=". Unknown when the word holds a byte of a
// multibyte character, which may be a space that ends a word earlier. The ")" at `word_goes_on`
// closed an array or a substitution and ends no word: in z=()n=( or a$(b)n=( the "(" is no
// array.
Array opens_array(std::string_view command, std::size_t paren, std::size_t word_goes_on) {
    if (paren == 0 || command[paren - 1] != '=') return Array::No;
    std::size_t start = paren - 1;
    while (start > 0 && word_ends.find(command[start - 1]) == std::string_view::npos) --start;
    while (start > 0) {
        // An odd run of backslashes escapes the character that seemed to end the word: a line
        // feed so escaped vanishes, any other one makes the word quoted.
        std::size_t slashes = 0;
        while (slashes + 1 < start && command[start - 2 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
        if (command[start - 1] != '\n') return Array::No;
        start -= 2;
        while (start > 0 && word_ends.find(command[start - 1]) == std::string_view::npos) --start;
    }
    if (start > 0 && start - 1 == word_goes_on) return Array::No;
    std::string word;
    for (std::size_t at = start; at < paren; ++at) {
        if (command[at] == '\\' && at + 1 < paren && command[at + 1] == '\n') {
            ++at;
            continue;
        }
        if (std::string_view("$`'\"\\").find(command[at]) != std::string_view::npos) return Array::No;
        if (static_cast<unsigned char>(command[at]) >= 0x80) return Array::Unknown;
        word.push_back(command[at]);
    }
    auto name_char = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
    std::size_t at = 0;
    while (at < word.size() && name_char(word[at])) ++at;
    if (at == 0 || std::isdigit(static_cast<unsigned char>(word[0]))) return Array::No;
    if (word[at] == '[') {
        const auto close = word.find(']', at);
        if (close == std::string::npos) return Array::No;
        at = close + 1;
    }
    if (at < word.size() && word[at] == '+') ++at;
    return at + 1 == word.size() ? Array::Yes : Array::No;
}

// The word that starts at `at`, up to a blank or an operator.
std::string_view word_at(std::string_view command, std::size_t at) {
    const auto end = command.find_first_of(word_ends, at);
    return command.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Letters, digits, "_", "-", "!", "{" and "}" only: a reserved word, a name or an option, but
// no assignment, quote, expansion or white space that bash keeps inside a word.
bool is_plain(std::string_view word) {
    return std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-!{}").find(c) != std::string_view::npos;
    });
}

// A conservative reading of what bash would still be inside at the end of `command`. It
// errs towards "open", which only makes the property skip an input.
bool leaves_open(std::string_view command) {
    // A program's arguments end at a NUL byte: nothing after one is ever run.
    if (command.find('\0') != std::string_view::npos) return true;
    char quote = 0;  // '\'', '"', or '$' for $'...'
    bool backtick = false;
    long parens = 0, braces = 0;
    // The constructs open, innermost last: '(', 'm' (the second "(" of "((", which may open
    // arithmetic), '{' (a group), 'p' ("${"), 'a' (NAME=( ... )) or 's' ("$(", "<(" or ">(").
    std::string inner;
    long arithmetic = 0;  // the 'm' in `inner`
    const bool conditional = command.find("[[") != std::string_view::npos;
    bool word_start = true;
    bool command_start = true;
    // A "case" left without its "esac" is a syntax error at the end of the text, and text
    // appended in its pattern list is no command: bash rejects "case x in; sudo x".
    // A "case" that only follows plain words ("fi case", "time -p case", "function f case")
    // counts too, whatever the guard makes of it: where bash reads it as a reserved word, the
    // same holds, and elsewhere it is an argument. So does one right after a ")": bash rejects
    // any word there, unless the ")" ends a function's "()". So does one after "coproc NAME"
    // or "function NAME", whatever NAME is. One after an assignment, a redirection or a
    // quoted word must not hide what follows.
    long open_cases = 0;
    bool after_plain_word = false, after_close = false;
    std::string_view last_word, word_before;
    std::size_t i = 0;
    // Where the last ")" was, when it closed an array or a substitution, which go on as a word.
    std::size_t word_goes_on = std::string_view::npos;
    // "$(", "<(" or ">(" at i: a command list opens after the "(".
    auto open_substitution = [&] {
        ++parens;
        inner.push_back('s');
        ++i;
        word_start = command_start = true;
    };
    for (; i < command.size(); ++i) {
        const char c = command[i];
        const char next = i + 1 < command.size() ? command[i + 1] : '\0';
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == command.size()) return true;
            ++i;
            // A line continuation vanishes: a "#" after " \<newline>" still starts a comment.
            if (command[i] != '\n') word_start = command_start = false;
            continue;
        }
        if (quote == '$') {
            if (c == '\'') quote = 0;
            continue;
        }
        if (backtick) {  // its own command text; only the closing backtick matters here
            if (c == '`') backtick = false;
            continue;
        }
        if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '`') backtick = true;
            else if (c == '$' && (next == '(' || next == '{' || next == '[')) return true;  // nested: not followed
            continue;
        }
        // An operator inside NAME=( ... ) is a syntax error: bash drops the rest of the line and
        // reads the next one afresh. Followed here only where nothing else is open around it,
        // a "${" that a ")" left behind included: bash reads on to its "}" first. Nor in a text
        // with "[[", where NAME=( may be part of a regular expression or a pattern.
        if (!inner.empty() && inner.back() == 'a' && std::string_view(";&|<>(").find(c) != std::string_view::npos &&
            !((c == '<' || c == '>') && next == '(')) {
            const auto feed = command.find('\n', i);
            if (feed == std::string_view::npos || inner.size() > 1 || braces != 0 || conditional) return true;
            i = feed;
            parens = braces = arithmetic = 0;
            inner.clear();
            word_start = command_start = true;
            continue;
        }
        if (word_start && c != ' ' && c != '\t' && c != '\n') {
            const auto word = word_at(command, i);
            const bool after_name = word_before == "coproc" || word_before == "function";
            if (word == "esac") open_cases = std::max(open_cases - 1, 0L);
            else if (word == "case" && (command_start || after_plain_word || after_close || after_name)) ++open_cases;
            after_plain_word = !word.empty() && is_plain(word);
            if (!word.empty()) {
                word_before = last_word;
                last_word = word;
            }
        }
        switch (c) {
        case '\'': quote = '\''; break;
        case '"': quote = '"'; break;
        case '$':
            if (next == '\'') {
                quote = '$';
                ++i;
            } else if (next == '[') {  // old-style arithmetic, open up to its "]": not followed
                return true;
            } else if (next == '$') {  // the process id: the second "$" starts nothing
                ++i;
            } else if (next == '(') {  // a substitution: its "(" is no operator
                open_substitution();
                continue;
            } else if (next == '{') {  // a parameter expansion, open until its first "}"
                // Inside arithmetic bash pairs no "${" with its "}": not followed.
                if (arithmetic > 0) return true;
                ++braces;
                inner.push_back('p');
                ++i;
            }
            break;
        case '`': backtick = true; break;
        case '(':
            if (!inner.empty() && inner.back() == 'p') break;  // bash's "${" pairs no parentheses
            ++parens;
            switch (opens_array(command, i, word_goes_on)) {
            case Array::Yes: inner.push_back('a'); break;
            case Array::No:
                if (i > 0 && command[i - 1] == '(') {
                    inner.push_back('m');
                    ++arithmetic;
                } else {
                    inner.push_back('(');
                }
                break;
            case Array::Unknown: return true;
            }
            break;
        case ')':
            if (!inner.empty() && inner.back() == 'p') break;
            if (parens == 0) return true;  // a syntax error: bash runs nothing of the line
            --parens;
            // Braces opened inside stay counted until a "}" closes them.
            while (!inner.empty() && std::string_view("(mas").find(inner.back()) == std::string_view::npos)
                inner.pop_back();
            word_goes_on = !inner.empty() && (inner.back() == 'a' || inner.back() == 's') ? i : std::string_view::npos;
            if (!inner.empty()) {
                if (inner.back() == 'm') --arithmetic;
                inner.pop_back();
            }
            break;
        case '{':
            if (word_start && (inner.empty() || inner.back() != 'p')) {  // a group
                ++braces;
                inner.push_back('{');
            }
            break;
        case '}':
            if (!inner.empty() && inner.back() == 'p') {
                inner.pop_back();
                --braces;
                break;
            }
            // Where a command starts, "}" must close a group; bash rejects one that does not
            // (as in "${1$(})"), and the guard need not read such a line as bash would.
            if (command_start && (inner.empty() || inner.back() != '{')) return true;
            if (!inner.empty() && inner.back() == '{') {
                inner.pop_back();
                --braces;
            } else if (inner.empty() && braces > 0) {  // one a ")" left behind, as in "((${))}"
                --braces;
            }  // else a word inside "$(...)"
            break;
        case '#':
            if (word_start) return true;
            break;
        case '<':
        case '>':
            if (c == '<' && next == '<') return true;  // a here-document or here-string
            if (next == '(') {  // a process substitution: its "(" is no operator
                open_substitution();
                continue;
            }
            break;
        default: break;
        }
        const bool separates = c == '\n' || c == ';' || c == '&' || c == '|' || c == '(';
        if (separates || (c == '{' && word_start)) command_start = true;
        else if (c != ' ' && c != '\t') command_start = false;
        word_start = separates || c == ' ' || c == '\t' || c == ')';
        after_close = c == ')' || (after_close && (c == ' ' || c == '\t'));
    }
    return quote != 0 || backtick || parens != 0 || braces != 0 || open_cases > 0;
}

const std::set<std::string>& blocked() {
    static const std::set<std::string> names = [] {
        auto defaults = agent::default_blocked_commands();
        defaults.insert("sudo");
        return defaults;
    }();
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view command = fuzz::as_text(data, size);
    const std::size_t budget = std::min(agent::default_expansion_budget, 16 * size + 4096);
    (void)agent::tokenize_command(command, budget);

    const std::string leading = "sudo " + std::string(command);
    fuzz::require(agent::blocked_command_in(leading, blocked(), budget).has_value(), "a leading sudo is blocked", leading);
    if (leaves_open(command)) return 0;
    const std::string trailing = std::string(command) + "; sudo x";
    fuzz::require(agent::blocked_command_in(trailing, blocked(), budget).has_value(), "sudo after a separator is blocked",
                  trailing);
    return 0;
}
