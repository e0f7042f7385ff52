// The blocked-command guard for command-running tools: a small shell-like tokenizer and a
// scanner that looks at every word in command position, so a blocked program is found
// behind quotes, escapes, paths, assignments and the common wrappers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace quarvel::agent {

struct ShellToken {
    enum class Kind { Word, Separator };
    Kind kind = Kind::Word;
    std::string text;  // empty for a separator

    static ShellToken word(std::string text) { return {Kind::Word, std::move(text)}; }
    static ShellToken separator() { return {Kind::Separator, {}}; }
    bool is_separator() const { return kind == Kind::Separator; }
    bool operator==(const ShellToken&) const = default;
};

// The 33 names used when QUARVEL_VAVU_BLOCKED_COMMANDS is unset.
const std::set<std::string>& default_blocked_commands();

// The list a setting value gives: split at ",", trimmed, empty pieces dropped, ASCII
// lower-cased. A present value replaces the defaults entirely, even when it is empty.
std::set<std::string> blocked_commands_from(const std::optional<std::string>& setting);

// The blocked set the settings give (QUARVEL_VAVU_BLOCKED_COMMANDS).
std::set<std::string> blocked_commands(const Settings& settings);

std::vector<ShellToken> tokenize_command(std::string_view command);

// The first blocked command name (lower-cased, without its directory) found in command
// position, or nothing.
std::optional<std::string> find_blocked_command(const std::vector<ShellToken>& tokens,
                                                const std::set<std::string>& blocked);

// Tokenize and scan in one step.
std::optional<std::string> blocked_command_in(std::string_view command, const std::set<std::string>& blocked);

}  // namespace quarvel::agent
