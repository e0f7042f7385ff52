#include "tools/command_guard.hpp"

#include <array>
#include <cstdint>
#include <deque>

#include "config/env.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {
namespace {

constexpr std::uint32_t invalid_code_point = 0xFFFFFFFF;

// One character of UTF-8 text: its code point and its byte length. A byte that does not
// start a well-formed sequence counts as one character of its own, kept as it is.
std::pair<std::uint32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
    std::size_t pos = at;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar) return {invalid_code_point, 1};
    return {*scalar, pos - at};
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// NAME=..., NAME being letters, digits and underscores, not starting with a digit. bash
// also takes NAME+=... and NAME[SUBSCRIPT]=... as assignments and runs the command after
// them, so those forms are skipped too.
bool is_assignment_word(std::string_view word) {
    if (word.empty() || is_ascii_digit(word[0])) return false;
    std::size_t at = 0;
    while (at < word.size() && (is_ascii_letter(word[at]) || is_ascii_digit(word[at]) || word[at] == '_')) ++at;
    if (at == 0) return false;
    if (at < word.size() && word[at] == '[') {
        auto close = word.find(']', at);
        if (close == std::string_view::npos) return false;
        at = close + 1;
    }
    if (at < word.size() && word[at] == '+') ++at;
    return at < word.size() && word[at] == '=';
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

constexpr std::array<std::string_view, 7> wrappers{"env", "exec", "nice", "nohup", "command", "builtin", "timeout"};

// Wrapper options that take a value. Without this, the value of such an option (timeout's
// "-s KILL", exec's "-a NAME", env's "-u NAME") would be taken for the wrapped command and
// the real command behind it would go unchecked. env's -S/--split-string value is itself a
// command line and is scanned as one.
struct WrapperOptions {
    std::string_view wrapper;
    std::string_view short_with_value;
    std::array<std::string_view, 2> long_with_value;
    char short_split;
    std::string_view long_split;
};

constexpr std::array<WrapperOptions, 4> wrapper_options{{
    {"env", "uC", {"unset", "chdir"}, 'S', "split-string"},
    {"exec", "a", {}, 0, {}},
    {"nice", "n", {"adjustment", {}}, 0, {}},
    {"timeout", "sk", {"signal", "kill-after"}, 0, {}},
}};

// What an option word of the active wrapper does to the words after it.
struct OptionEffect {
    enum class Kind { None, SkipNext, SplitNext, SplitText };
    Kind kind = Kind::None;
    std::string split_text;  // for SplitText
};

// A long option may be abbreviated to any prefix, as getopt_long allows.
bool long_option_matches(std::string_view given, std::string_view option) {
    return !given.empty() && !option.empty() && option.substr(0, given.size()) == given;
}

OptionEffect option_effect(std::string_view wrapper, std::string_view word) {
    const WrapperOptions* options = nullptr;
    for (const auto& o : wrapper_options)
        if (o.wrapper == wrapper) options = &o;
    if (options == nullptr || word.size() < 2) return {};

    if (word.substr(0, 2) == "--") {
        std::string_view body = word.substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        bool split = long_option_matches(name, options->long_split);
        if (eq != std::string_view::npos) {
            if (split) return {OptionEffect::Kind::SplitText, std::string(body.substr(eq + 1))};
            return {};
        }
        if (split) return {OptionEffect::Kind::SplitNext, {}};
        for (auto option : options->long_with_value)
            if (long_option_matches(name, option)) return {OptionEffect::Kind::SkipNext, {}};
        return {};
    }

    // A cluster of short options; the first one that takes a value ends it, with the value
    // either attached or in the next word.
    for (std::size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        bool split = options->short_split != 0 && c == options->short_split;
        if (!split && options->short_with_value.find(c) == std::string_view::npos) continue;
        std::string_view rest = word.substr(i + 1);
        if (split)
            return rest.empty() ? OptionEffect{OptionEffect::Kind::SplitNext, {}}
                                : OptionEffect{OptionEffect::Kind::SplitText, std::string(rest)};
        return rest.empty() ? OptionEffect{OptionEffect::Kind::SkipNext, {}} : OptionEffect{};
    }
    return {};
}

}  // namespace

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

std::vector<ShellToken> tokenize_command(std::string_view command) {
    // bash's $'...' quoting, whose backslash escapes are decoded.
    constexpr char ansi_c_quote = '$';
    std::vector<ShellToken> tokens;
    std::string word;
    char quote = 0;  // the open quote character, 0 when none
    bool escape = false;

    auto end_word = [&] {
        if (!word.empty()) tokens.push_back(ShellToken::word(std::move(word)));
        word.clear();
    };

    for (std::size_t at = 0; at < command.size();) {
        auto [cp, length] = next_char(command, at);
        std::string_view ch = command.substr(at, length);
        at += length;

        if (escape) {
            // A backslash before a line feed joins the lines: the shell drops both, so
            // su\<LF>do runs sudo.
            if (cp != '\n') word.append(ch);
            escape = false;
        } else if (quote == ansi_c_quote) {
            if (cp == '\'')
                quote = 0;
            else if (cp == '\\')
                at = decode_ansi_c_escape(command, at, word);
            else
                word.append(ch);
        } else if (cp == '\\' && quote != '\'') {
            escape = true;
        } else if (quote != 0) {
            if (cp == static_cast<std::uint32_t>(quote))
                quote = 0;
            else
                word.append(ch);
        } else if (cp == '\'' || cp == '"') {
            quote = static_cast<char>(cp);
        } else if (cp == '$' && at < command.size() && (command[at] == '\'' || command[at] == '"')) {
            // bash's $'...' and $"..." quote like '...' and "..."; the "$" is not part of the word.
            quote = command[at] == '\'' ? ansi_c_quote : '"';
            ++at;
        } else if (cp == '\n' || cp == '\r' || cp == '&' || cp == ';' || cp == '|') {
            end_word();
            if (tokens.empty() || !tokens.back().is_separator()) tokens.push_back(ShellToken::separator());
        } else if (utf8::is_white_space(cp)) {
            end_word();
        } else {
            word.append(ch);
        }
    }
    if (escape) word.push_back('\\');
    end_word();
    return tokens;
}

std::optional<std::string> find_blocked_command(const std::vector<ShellToken>& scanned,
                                                const std::set<std::string>& blocked) {
    // A queue, because env's split-string value is scanned in place of the word holding it.
    std::deque<ShellToken> tokens(scanned.begin(), scanned.end());
    bool at_command = true;
    std::optional<std::string> wrapper;
    bool skip_next = false;
    bool split_next = false;
    bool duration_seen = false;

    auto splice = [&tokens](std::string_view text) {
        auto inner = tokenize_command(text);
        tokens.insert(tokens.begin(), inner.begin(), inner.end());
    };

    while (!tokens.empty()) {
        ShellToken token = std::move(tokens.front());
        tokens.pop_front();
        if (token.is_separator()) {
            at_command = true;
            wrapper.reset();
            skip_next = split_next = duration_seen = false;
            continue;
        }
        if (!at_command) continue;
        const std::string& word = token.text;

        // An option value is consumed before anything else, so that an assignment-shaped
        // value ("exec -a X=1 sudo") cannot leave the skip pending for the real command.
        if (split_next) {
            split_next = false;
            splice(word);
            continue;
        }
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (is_assignment_word(word)) continue;
        if (wrapper && !word.empty() && word[0] == '-') {
            auto effect = option_effect(*wrapper, word);
            switch (effect.kind) {
                case OptionEffect::Kind::None: break;
                case OptionEffect::Kind::SkipNext: skip_next = true; break;
                case OptionEffect::Kind::SplitNext: split_next = true; break;
                case OptionEffect::Kind::SplitText: splice(effect.split_text); break;
            }
            continue;
        }
        if (wrapper == "timeout" && !duration_seen) {
            duration_seen = true;
            continue;
        }
        std::string name = command_name(word);
        if (blocked.contains(name)) return name;
        bool is_wrapper = false;
        for (auto w : wrappers)
            if (w == name) is_wrapper = true;
        if (is_wrapper) {
            wrapper = name;
            // A nested "timeout" brings its own duration.
            duration_seen = false;
        } else {
            at_command = false;
        }
    }
    return std::nullopt;
}

std::optional<std::string> blocked_command_in(std::string_view command, const std::set<std::string>& blocked) {
    return find_blocked_command(tokenize_command(command), blocked);
}

}  // namespace quarvel::agent
