// The command guard's entry points: blocked names, refusal texts, tokenize_command, blocked_command_in.
// A command line is read by the lexer, the command-position rules and the expansion together.
#include "command_guard/command_guard.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "command_guard/command_position.hpp"
#include "command_guard/expansion.hpp"
#include "command_guard/lexer.hpp"
#include "command_guard/scan.hpp"
#include "config/env.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {
namespace {

using namespace command_guard;

// Whether `command` holds white space other than a space, a tab or a line feed.
bool has_other_blanks(std::string_view command) {
    for (std::size_t at = 0; at < command.size();) {
        auto [cp, length] = next_char(command, at);
        if (cp != ' ' && cp != '\t' && cp != '\n' && utf8::is_white_space(cp)) return true;
        at += length;
    }
    return false;
}

// One reading of a command: its lexer, command-position rules and expansion, joined.
class Scanner {
   public:
    // `tokens`: where the top-level tokens go, or null. `extglob` and `bash_blanks`: how the
    // lexer reads the text (see Lexer).
    Scanner(const std::set<std::string>& blocked, std::vector<ShellToken>* tokens, std::size_t expansion_budget,
            bool extglob = false, bool bash_blanks = false)
        : scan_(expansion_budget),
          expander_(scan_),
          lexer_(scan_, expander_, rules_, tokens, extglob, bash_blanks),
          rules_(scan_, expander_, lexer_, blocked),
          tokenizing_(tokens != nullptr) {}
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::optional<CommandRefusal> check(std::string_view command) {
        lexer_.scan_text(command);
        // A variable used before the text assigns it (in a loop, say): read once more
        // with every value known.
        if (!scan_.refused() && !tokenizing_ && expander_.values_grew()) {
            expander_.stop_recording();
            lexer_.scan_text(command);
        }
        return scan_.refusal();
    }

   private:
    Scan scan_;
    Expander expander_;
    Lexer lexer_;
    CommandRules rules_;
    bool tokenizing_;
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
