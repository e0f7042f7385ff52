#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarvel/testing/env_guard.hpp"
#include "tools/command_guard.hpp"

namespace quarvel::agent {
namespace {

using testing::EnvGuard;

ShellToken w(std::string text) { return ShellToken::word(std::move(text)); }
const ShellToken sep = ShellToken::separator();

std::string show(const std::vector<ShellToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.is_separator() ? "<sep> " : "[" + t.text + "] ";
    return out;
}

TEST(Tokenizer, QuotesEscapesSeparatorsAndWhiteSpace) {
    struct Case {
        std::string command;
        std::vector<ShellToken> tokens;
    };
    std::vector<Case> cases{
        {"", {}},
        {"  ls   -la  ", {w("ls"), w("-la")}},
        {"a\tb\vc\fd", {w("a"), w("b"), w("c"), w("d")}},
        {"a\u2003b\u00A0c\u3000d", {w("a"), w("b"), w("c"), w("d")}},
        {"a&&b", {w("a"), sep, w("b")}},
        {"a ;; b || c", {w("a"), sep, w("b"), sep, w("c")}},
        {"a\r\nb|c&d", {w("a"), sep, w("b"), sep, w("c"), sep, w("d")}},
        {"; a ;", {sep, w("a"), sep}},
        {"'a b'c", {w("a bc")}},
        {"x\"a;b\"", {w("xa;b")}},
        {"a\\ b", {w("a b")}},
        {"a\\;b", {w("a;b")}},
        {"'a\\b'", {w("a\\b")}},
        {"\"a\\\"b\"", {w("a\"b")}},
        {"\"it's\"", {w("it's")}},
        {"abc\\", {w("abc\\")}},
        {"'unterminated quote", {w("unterminated quote")}},
        {"''", {}},
        {"caf\u00E9 na\u00EFve", {w("caf\u00E9"), w("na\u00EFve")}},
        // a backslash before a line feed joins the lines
        {"su\\\ndo -i", {w("sudo"), w("-i")}},
        {"\"re\\\nboot\"", {w("reboot")}},
        {"a\\\n", {w("a")}},
        // bash's $'...' (escapes decoded) and $"..."; a "$" elsewhere is an ordinary character
        {"$'s\\x75do' x", {w("sudo"), w("x")}},
        {"$'\\163\\165do'", {w("sudo")}},
        {"$'\\u0073udo'$'\\U00000021'", {w("sudo!")}},
        {"$'it\\'s' $'a\\\\b' $'\\q'", {w("it's"), w("a\\b"), w("\\q")}},
        {"$\"sudo\"", {w("sudo")}},
        {"\"$'x'\" a$b $", {w("$'x'"), w("a$b"), w("$")}},
    };
    for (const auto& c : cases) EXPECT_EQ(show(tokenize_command(c.command)), show(c.tokens)) << c.command;
}

TEST(BlockedCommands, SettingReplacesTheDefaults) {
    struct Case {
        std::optional<std::string> setting;
        std::set<std::string> names;
    };
    std::vector<Case> cases{
        {"  Foo , ,BAR\t,,baz ", {"foo", "bar", "baz"}},
        {"", {}},
        {" , ,", {}},
        {"\u00A0Sudo\u2003", {"sudo"}},
    };
    for (const auto& c : cases) EXPECT_EQ(blocked_commands_from(c.setting), c.names) << *c.setting;

    const auto& defaults = blocked_commands_from(std::nullopt);
    EXPECT_EQ(defaults.size(), 33u);
    for (const char* name : {"mkfs", "dd", "sudo", "su", "reboot", "netsh", "takeown", "net", "sc", "reg", "init"})
        EXPECT_TRUE(defaults.contains(name)) << name;
}

TEST(BlockedCommands, ReadFromTheEnvironmentEvenWhenEmpty) {
    {
        EnvGuard env;
        env.unset("QUARVEL_VAVU_BLOCKED_COMMANDS");
        EXPECT_EQ(blocked_commands(Settings::from_environment()), default_blocked_commands());
    }
    {
        EnvGuard env{{"QUARVEL_VAVU_BLOCKED_COMMANDS", ""}};
        EXPECT_TRUE(blocked_commands(Settings::from_environment()).empty());
    }
    {
        EnvGuard env{{"QUARVEL_VAVU_BLOCKED_COMMANDS", "curl,\xff"}};  // not valid UTF-8
        EXPECT_EQ(blocked_commands(Settings::from_environment()), default_blocked_commands());
    }
    {
        EnvGuard env{{"QUARVEL_VAVU_BLOCKED_COMMANDS", "Rm, CURL"}};
        EXPECT_EQ(blocked_commands(Settings::from_environment()), (std::set<std::string>{"curl", "rm"}));
    }
}

TEST(CommandGuard, FindsBlockedCommandsInCommandPosition) {
    const std::set<std::string> defaults = default_blocked_commands();
    const std::set<std::string> replaced = blocked_commands_from(std::string(" Deploy , ,CURL "));
    const std::set<std::string> empty;
    struct Case {
        std::string command;
        std::optional<std::string> blocked;
        const std::set<std::string>* list = nullptr;  // the defaults when null
    };
    std::vector<Case> cases{
        // plain, case and paths
        {"ls -la /tmp", std::nullopt},
        {"sudo ls", "sudo"},
        {"Sudo ls", "sudo"},
        {"FOO=1 /USR/BIN/SUDO -i", "sudo"},
        {"/sbin/reboot", "reboot"},
        {"C:\\Windows\\System32\\netsh.exe", std::nullopt},  // backslashes escape: one word "C:WindowsSystem32netsh.exe"
        {"'C:\\Windows\\System32\\netsh' interface", "netsh"},
        {"notepad 'C:\\Windows\\System32\\netsh.exe'", std::nullopt},
        {"echo shutdown now", std::nullopt},
        {"grep -r sudo /etc", std::nullopt},
        // quoting and escaping
        {"s'u'do ls", "sudo"},
        {"su\\do ls", "sudo"},
        {"\"sudo\" ls", "sudo"},
        {"\"/usr/sbin/\"'REBOOT'", "reboot"},
        {"echo 'a; sudo'", std::nullopt},
        {"echo a\\;sudo", std::nullopt},
        {"echo \"x && reboot\"", std::nullopt},
        // separators start new commands
        {"ls && sudo x", "sudo"},
        {"ls; reboot", "reboot"},
        {"ls|dd of=/dev/sda", "dd"},
        {"ls &halt", "halt"},
        {"ls\nmount /dev/sda1 /mnt", "mount"},
        {"ls\rmkfs", "mkfs"},
        {"true || poweroff", "poweroff"},
        // assignment words
        {"A=1 B_2=x sudo", "sudo"},
        {"_X= dd", "dd"},
        {"1A=2 sudo", std::nullopt},  // not an assignment: "1A=2" is the command
        {"FOO=1\u00A0sudo", "sudo"},  // a no-break space separates words
        {"A+=1 sudo", "sudo"},          // bash forms of an assignment
        {"arr[0]=1 reboot", "reboot"},
        {"a[=1 sudo", std::nullopt},  // not an assignment: "a[=1" is the command
        // bash quoting and line joining
        {"su\\\ndo -i", "sudo"},
        {"$'\\x73udo' -i", "sudo"},
        {"ls; $\"reboot\"", "reboot"},
        // wrappers and their options
        {"env -i dd if=/dev/zero", "dd"},
        {"env FOO=1 BAR=2 sudo", "sudo"},
        {"exec sudo", "sudo"},
        {"command -p sudo", "sudo"},
        {"builtin reboot", "reboot"},
        {"nohup reboot", "reboot"},
        {"/usr/bin/ENV sudo", "sudo"},
        {"ls && nice -n 10 reboot", "reboot"},
        {"nice -n 10 ls", std::nullopt},
        {"nice --adjustment 5 reboot", "reboot"},
        {"nice -n5 reboot", "reboot"},
        {"nice -5 reboot", "reboot"},
        {"timeout 5 shutdown -h now", "shutdown"},
        {"timeout 5 ls shutdown", std::nullopt},
        {"timeout --signal=KILL 5 reboot", "reboot"},
        {"timeout -s KILL 5 reboot", "reboot"},
        {"timeout --signal KILL 5 reboot", "reboot"},
        {"timeout -k 1 5 reboot", "reboot"},
        {"timeout 5 timeout 3 sudo", "sudo"},
        {"nice -n 1 timeout 3 env -i sudo", "sudo"},
        {"exec -a X=1 sudo", "sudo"},
        {"exec -a name reboot", "reboot"},
        {"env -u HOME sudo", "sudo"},
        {"env --chdir /tmp reboot", "reboot"},
        {"env -S 'sudo -i'", "sudo"},
        {"env -S'FOO=1 reboot'", "reboot"},
        {"env --split-string='nice -n 1 dd'", "dd"},
        {"env -iS 'halt'", "halt"},
        {"env -S 'echo hi' reboot", std::nullopt},  // reboot is an argument of echo
        {"ls -la sudo && timeout 1 ls || env", std::nullopt},
        // a replaced list
        {"sudo ls", std::nullopt, &replaced},
        {"/opt/bin/Deploy --now", "deploy", &replaced},
        {"env curl x", "curl", &replaced},
        {"reboot", std::nullopt, &replaced},
        // an empty replacement blocks nothing
        {"sudo reboot; dd", std::nullopt, &empty},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocked_command_in(c.command, c.list ? *c.list : defaults), c.blocked) << c.command;
}

}  // namespace
}  // namespace quarvel::agent
