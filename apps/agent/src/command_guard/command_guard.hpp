// The blocked-command guard for command-running tools. It reads a command line the way bash
// does and looks at every place where bash would start a program: simple commands after
// separators, subshells, groups and the bodies of if/while/case/for/functions, command and
// process substitutions (also inside double quotes, parameter expansions, here-documents,
// regular expressions, extended globs, arithmetic and the quoted subscripts bash evaluates),
// names behind leading redirections, assignments and the common wrappers (env with -S, exec,
// nice, nohup, command, builtin, timeout, time, stdbuf, setsid, xargs, find -exec), and the
// command texts handed to eval, trap, alias and sh/bash/dash/zsh/ksh -c. A command word is
// checked after quote removal, brace expansion and globbing against the blocked names, so
// '{su,do}', 'su\do' and '/usr/bin/sud?' are all found; words that are only arguments
// ('echo sudo', 'man sudo') are not.
//
// The guard is a tripwire, not a sandbox: it stops an assistant from running a blocked
// program by accident or by a plain trick, and cannot stop a determined one. A command name
// that only exists at run time cannot be checked. Where a variable gives the command name,
// the values assigned to that variable in the same command text are checked (so
// `x=sudo; $x id` and `${x:-sudo} id` are blocked), and a name whose value comes from
// outside the text ($EDITOR, "$PYTHON", a variable filled by read or printf -v) or from a
// command substitution ($(echo sudo)) is allowed: refusing every such command would break
// ordinary use, and a program that builds its own command name can always hide it. Text
// that a program receives as data and runs later (`echo sudo id | sh`, a script file) is
// out of sight too.
//
// The scan takes time linear in the command's length. It refuses, as blocked, a command
// longer than `max_command_bytes` and one nested deeper than `max_nesting` levels or whose
// command words expand past fixed bounds, rather than check it partly.
#pragma once

#include <cstddef>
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

// Longer commands are refused unread.
inline constexpr std::size_t max_command_bytes = 64 * 1024;
// Substitutions, parameter expansions, arithmetic and the texts of eval, sh -c and env -S,
// each nested in the one before.
inline constexpr int max_nesting = 32;
// The bytes all expansions of one command may produce (brace alternatives, variable values)
// before the command is refused as too complex.
inline constexpr std::size_t default_expansion_budget = 16 * max_command_bytes;

// Why a command is refused.
struct CommandRefusal {
    enum class Reason { BlockedName, TooLong, TooComplex };
    Reason reason = Reason::BlockedName;
    std::string name;  // the blocked name, lower-cased and without its directory

    // The text of the rejection posted to the Gateway.
    std::string message() const;
    bool operator==(const CommandRefusal&) const = default;
};

// The 33 names used when QUARVEL_VAVU_BLOCKED_COMMANDS is unset.
const std::set<std::string>& default_blocked_commands();

// The list a setting value gives: split at ",", trimmed, empty pieces dropped, ASCII
// lower-cased. A present value replaces the defaults entirely, even when it is empty.
std::set<std::string> blocked_commands_from(const std::optional<std::string>& setting);

// The blocked set the settings give (QUARVEL_VAVU_BLOCKED_COMMANDS).
std::set<std::string> blocked_commands(const Settings& settings);

// The top-level tokens of a command line: words after quote removal (an expansion kept as
// written), one separator for each run of control operators and parentheses, and a
// redirection as its operator and target words. Comments and here-document bodies are left
// out. For tests and diagnostics; the guard itself reads the structure directly.
std::vector<ShellToken> tokenize_command(std::string_view command,
                                         std::size_t expansion_budget = default_expansion_budget);

// The reason to refuse `command`, or nothing when it may run. A smaller `expansion_budget`
// refuses sooner; the agent always uses the default.
std::optional<CommandRefusal> blocked_command_in(std::string_view command, const std::set<std::string>& blocked,
                                                 std::size_t expansion_budget = default_expansion_budget);

}  // namespace quarvel::agent
