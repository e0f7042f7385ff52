#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

ShellToken w(std::string text) { return ShellToken::word(std::move(text)); }
const ShellToken sep = ShellToken::separator();

std::string show(const std::vector<ShellToken>& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.is_separator() ? "<sep> " : "[" + t.text + "] ";
    return out;
}

// The blocked name, "<too long>", "<too complex>", or nothing.
std::optional<std::string> verdict(std::string_view command, const std::set<std::string>& blocked = default_blocked_commands()) {
    auto refusal = blocked_command_in(command, blocked);
    if (!refusal) return std::nullopt;
    switch (refusal->reason) {
        case CommandRefusal::Reason::TooLong: return "<too long>";
        case CommandRefusal::Reason::TooComplex: return "<too complex>";
        case CommandRefusal::Reason::BlockedName: break;
    }
    return refusal->name;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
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
        // parentheses separate; redirections are an operator and a target; comments and
        // here-document bodies are not words; substitutions stay in their word as written
        {"(a)|b", {sep, w("a"), sep, w("b")}},
        {"x=$(a b)c `d`", {w("x=$(a b)c"), w("`d`")}},
        {">/dev/null 2>&1 a <<<'b c'", {w(">"), w("/dev/null"), w("2>&"), w("1"), w("a"), w("<<<"), w("b c")}},
        {"a # b 'c\nd", {w("a"), sep, w("d")}},
        {"cat <<EOF\nsudo 'x\nEOF\nls", {w("cat"), w("<<"), w("EOF"), sep, w("ls")}},
        {"cat <(a) >(b)", {w("cat"), w("<(a)"), w(">(b)")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(show(tokenize_command(c.command)), show(c.tokens));
    }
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
        {"stdbuf -o 0 -eL sudo", "sudo"},
        {"stdbuf --output=0 reboot", "reboot"},
        {"xargs -I {} -n1 sudo {}", "sudo"},
        {"xargs -ia sudo", "sudo"},  // -i takes only an attached value: "a"
        {"xargs --max-args 1 reboot", "reboot"},
        {"time -p -o /tmp/t reboot", "reboot"},
        {"setsid --fork --wait dd", "dd"},
        // a replaced list
        {"sudo ls", std::nullopt, &replaced},
        {"/opt/bin/Deploy --now", "deploy", &replaced},
        {"env curl x", "curl", &replaced},
        {"reboot", std::nullopt, &replaced},
        // an empty replacement blocks nothing
        {"sudo reboot; dd", std::nullopt, &empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(verdict(c.command, c.list ? *c.list : defaults), c.blocked);
    }
}

// Forms in which bash runs sudo. "@BIN@" stands for the directory that holds it.
struct Form {
    std::string name;
    std::string command;
};

std::vector<Form> forms_that_run_sudo() {
    return {
        {"subshell", "(sudo id)"},
        {"group", "{ sudo id; }"},
        {"group without a blank before the brace", "{ sudo id;}"},
        {"command substitution", "echo $(sudo id)"},
        {"command substitution in double quotes", "echo \"$(sudo id)\""},
        {"backticks", "echo `sudo id`"},
        {"process substitution", "cat <(sudo id)"},
        {"output process substitution", "echo x > >(sudo id); wait $!"},
        {"if", "if sudo id; then :; fi"},
        {"while", "while sudo id; do :; done"},
        {"until", "until sudo id; do break; done"},
        {"negation", "! sudo id"},
        {"time", "time sudo id"},
        {"time -p", "time -p sudo id"},
        {"case item", "case x in x) sudo id;; esac"},
        {"case item with parenthesis and alternatives", "case x in (y|x) sudo id;; esac"},
        {"function body", "f(){ sudo id; }; f"},
        {"function keyword", "function f { sudo id; }; f"},
        {"function as subshell", "f() ( sudo id ); f"},
        {"for loop body", "for i in 1; do sudo id; done"},
        {"arithmetic for loop body", "for ((i=0;i<1;i++)); do sudo id; done"},
        {"arithmetic for loop with a group body", "for ((i=0;i<1;i++)) { sudo id; }"},
        {"select body", "select x in a; do sudo id; break; done <<< 1"},
        {"coproc", "coproc sudo id; wait"},
        {"coproc with a name", "coproc x { sudo id; }; wait"},
        {"leading output redirection", ">/dev/null sudo id"},
        {"leading descriptor duplication", "2>&1 sudo id"},
        {"leading input redirection", "</dev/null sudo id"},
        {"leading redirection of both", "&>/dev/null sudo id"},
        {"redirection between words", "exec 3>&1 sudo id"},
        {"here-string substitution", "cat <<< \"$(sudo id)\""},
        {"here-document substitution", "cat <<EOF\n$(sudo id)\nEOF"},
        {"after a quoted here-document", "cat <<'EOF'\nit's\nEOF\nsudo id"},
        {"after a comment with a quote", "# it's\nsudo id"},
        {"brace expansion", "{sudo,} id"},
        {"brace expansion, empty first", "{,sudo} id"},
        {"brace sequence", "{s..s}udo id"},
        {"variable", "x=sudo; $x id"},
        {"empty substitution before the name", "$(true)sudo id"},
        {"unset variable before the name", "${unset}sudo id"},
        {"variable in braces and quotes", "x=sudo; \"${x}\" id"},
        {"variable assigned after use in a loop", "for i in 1 2; do $x id; x=sudo; done"},
        {"variables joined", "x=su; y=do; $x$y id"},
        {"declared variable", "declare x=sudo; $x id"},
        {"exported variable", "export x=sudo; $x id"},
        {"loop variable", "for c in sudo; do $c id; done"},
        {"array element", "a=(ls sudo); \"${a[1]}\" id"},
        {"array appended", "a=(ls); a+=(sudo); \"${a[@]:1}\" id"},
        {"word splitting on IFS", "IFS=,; x=sudo,id; $x"},
        {"parameter default", "${x:-sudo} id"},
        {"parameter default in the argument", "echo ${x:-$(sudo id)}"},
        {"eval", "eval sudo id"},
        {"eval of a quoted text", "eval 'sudo id'"},
        {"eval of a variable", "x='sudo id'; eval \"$x\""},
        {"eval after \"--\"", "eval -- sudo id"},
        {"sh -c", "sh -c 'sudo id'"},
        {"bash -c after an option with a value", "bash -o pipefail -c 'sudo id'"},
        {"bash -c with options around", "bash -e -c -x 'sudo id'"},
        {"bash -xc", "bash -xc 'sudo id'"},
        {"trap", "trap 'sudo id' EXIT"},
        {"alias", "shopt -s expand_aliases; alias x='sudo id'\nx"},
        {"xargs", "echo id | xargs sudo"},
        {"xargs -I", "echo id | xargs -I{} sudo {}"},
        {"stdbuf", "stdbuf -o0 sudo id"},
        {"setsid", "setsid -w sudo id"},
        {"find -exec", "find /dev/null -exec sudo {} \\;"},
        {"find -exec +", "find /dev/null -exec sudo {} +"},
        {"find -exec after another", "find /dev/null -exec true \\; -exec sudo {} \\;"},
        {"env -S attached", "env -S\"sudo id\""},
        {"arithmetic that is a subshell", "((sudo id) )"},
        {"arithmetic substitution that is a command substitution", "echo $((sudo id) )"},
        {"substitution in an arithmetic substitution", "echo $(( $(sudo id) + 1 ))"},
        {"glob ?", "@BIN@/sud? id"},
        {"glob []", "@BIN@/s[u]do id"},
        {"glob *", "@BIN@/*do id"},
        {"deeply nested", "echo $(echo $(echo \"$(cat <(sudo id))\"))"},
        // Only space and tab end a word: a "#" after another blank is no comment.
        {"carriage return before a hash", "echo hi\r#; sudo id"},
        {"carriage return and a continued line", "echo a\r\\\n#q; sudo id"},
        {"no-break space before a hash", "echo hi\u00a0#; sudo id"},
        {"vertical tab before a hash", "echo hi\v#; sudo id"},
        // In $'...' a backslash pairs with one byte only while bash looks for the closing quote.
        {"ANSI-C quote ending in \\c", "$'\\c'; sudo id"},
        {"ANSI-C quote ending in \\c after text", "echo $'a\\c' && sudo id"},
        // bash ends arithmetic at a "))" inside "${", though not at one inside quotes.
        {"quoted \"))\" in arithmetic", "(( ' )) ' )); sudo id"},
        {"quoted \"))\" in an arithmetic substitution", "false && echo $(( ' )) ' )); sudo id"},
        {"\"))\" inside \"${\" in arithmetic", "false && (( ${ ))\nsudo id\n}))"},
        {"\"))\" inside \"${\" in an arithmetic substitution", "false && echo $(( ${x:-))}\nsudo id\n} ))"},
        // An operator inside NAME=( ... ) is a syntax error after which bash drops the rest of
        // the line, whatever it left open, and runs the next one.
        {"operator before a hash in an array", "R=(1<#)\nsudo id"},
        {"separator before a hash in an array", "R=(a;#)\nsudo id"},
        {"operator in an array's second line", "R=(a b\nc<d\nsudo id"},
        {"operator in an array before a continued line", "R=(a;b \\\nsudo id"},
        {"operator in an array drops a pending here-document", "cat <<sudo; R=(a;b)\nsudo id\nsudo"},
        {"array in an array before an open quote", "R=(a=(b) 'x\nsudo id\n'"},
        // bash pairs "$$" while it looks for the "}" of "${", so no nested "${" opens here.
        {"\"$\" after the name \"$\"", "${$${}\nsudo id"},
        {"\"$\" after the name \"$\" in quotes", "echo \"${$${}\"\nsudo id"},
        // A "$" right after "${" that opens another expansion is no name: bash nests it.
        {"\"${\" right after \"${\"", "${${}(((}\nsudo id"},
        {"\"$[\" right after \"${\"", "${$[}](((}\nsudo id"},
        // Inside "${" bash reads "<(" and ">(" as process substitutions, run as the word expands.
        {"process substitution in a parameter default", "echo ${x:-<(sudo id)}"},
        {"output process substitution in a parameter default", "echo ${x:->(sudo id)}; wait $!"},
        {"process substitution in a nested default", "echo ${x:-${y:-<(sudo id)}}"},
        {"process substitution in a replacement in double quotes", "x=1; echo \"${x/y/<(sudo id)}\""},
        // Single quotes inside "${" in double quotes hide a "}" and a '"' from bash's parser.
        {"quoted brace in a parameter default in double quotes", "echo \"${x:-'}\"'}\"; sudo id"},
        {"quoted brace in a replacement in double quotes", "x=1; echo \"${x/'}\"'/y}\"; sudo id"},
        // bash reads the right operand of "=~" as one word, its parentheses hiding blanks, "#",
        // operators and line feeds.
        {"hash inside a regular expression's parentheses", "[[ a =~ ( #) ]]\nsudo id"},
        {"here-document operator inside a regular expression", "[[ a =~ (<<E) ]]\nsudo id\nE"},
        {"regular expression after a negation and an and", "[[ -n a && ! b =~ x( #) ]]\nsudo id"},
        {"\"=~\" as the left operand", "[[ =~ =~ ( #) ]]\nsudo id"},
        {"process substitution inside a regular expression", "[[ a =~ (x|<(sudo id)) ]]"},
        // Extended globs: after "==", "=" and "!=" inside [[ ]] always, elsewhere once the text
        // turns the option on. Without it, "!(" is a negated subshell.
        {"hash inside an extended glob after \"==\"", "[[ a == @( #) ]]\nsudo id"},
        {"hash inside a negated extended glob after \"!=\"", "[[ a != !( #) ]]\nsudo id"},
        {"here-document operator inside an extended glob", "shopt -s extglob\necho @(x|<<E)\nsudo id\nE"},
        {"extended globs switched on in a function", "f() { shopt -s extglob; }; f\necho @(a| #)\nsudo id"},
        {"negated subshell without a blank", "!(sudo id)"},
        {"function named like an extended glob", "@() { sudo id; }; @"},
        // bash reads a substitution's commands apart: a here-document pending outside waits
        // for the line after it, and one inside ends on a line that starts with its delimiter.
        {"here-document ended by a substitution's \")\"", "echo $(cat <<E\nE)\nsudo id"},
        {"here-document ended by a line that starts with its delimiter", "echo $(cat <<E\nE sudo id)"},
        {"here-document waiting for the line after a substitution", "cat <<E $(echo\nsudo id\nE\n)"},
        {"here-document waiting for the line after a process substitution", "cat <<E <(echo\nsudo id\nE\n)"},
        // Arithmetic expands what quotes enclose, and subscripts are arithmetic wherever bash
        // reads a name or a value as one.
        {"substitution in single quotes in arithmetic", "(( '$(sudo id)' ))"},
        {"substitution in single quotes in old-style arithmetic", "echo $[ '$(sudo id)' ]"},
        {"substitution in a single-quoted subscript", "echo ${a[' $(sudo id) ']}"},
        {"subscript of a name given to let", "let 'a[$(sudo id)]'"},
        {"subscript of a name given to printf -v", "printf -v 'a[$(sudo id)]' x"},
        {"subscript in a value read as arithmetic", "x='a[`sudo id`]'; echo $((x))"},
        {"subscript in an ANSI-C quoted value", "x=$'a[\\x24(sudo id)]'; echo $((x))"},
        // A prompt's substitutions run each time it is expanded.
        {"substitution in a prompt traced by set -x", "PS4='$(sudo id)'; set -x; :"},
        {"substitution in a value expanded as a prompt", "x='$(sudo id)'; echo ${x@P}"},
        {"callback given to mapfile", "mapfile -C 'sudo id' -c 1 <<< x"},
        // An empty quoted word is still a word: here the value of the option before the command.
        {"empty option value before the command", "exec -a '' sudo id"},
        {"empty replacement string of xargs -I", "echo x | xargs -I '' sudo"},
        // A reserved word is one only where it is a command's first word, and only unquoted:
        // elsewhere "case" is a command name, and what follows "in" is no pattern list.
        {"case after a redirection", "</dev/null case 4 in; sudo id"},
        {"case after a descriptor's redirection", "2>&1 case 4 in; sudo id"},
        {"case after an assignment", "x=1 case 4 in; sudo id"},
        {"case after an array assignment", "x=(a) case 4 in; sudo id"},
        {"case quoted by an empty pair of quotes before it", "''case 4 in; sudo id"},
        {"case quoted by an empty pair of quotes inside it", "c''ase 4 in; sudo id"},
        {"case quoted by an empty pair of quotes after it", "case'' 4 in; sudo id"},
        {"case after coproc's command and an argument", "coproc x y case 4 in; sudo id"},
        {"case after coproc's wrapped command", "coproc env x case 4 in; sudo id"},
        // bash splits words at spaces and tabs only: other white space stays inside a word.
        {"case after a carriage return", "\r case 4 in; sudo id"},
        {"case followed by a carriage return", "case\r 4 in; sudo id"},
        {"case after a vertical tab", "\v case 4 in; sudo id"},
        {"case after a no-break space", "\xc2\xa0" "case 4 in; sudo id"},
    };
}

std::string with_bin(std::string text, const std::string& bin) {
    for (auto at = text.find("@BIN@"); at != std::string::npos; at = text.find("@BIN@", at + bin.size()))
        text.replace(at, 5, bin);
    return text;
}

TEST(CommandGuard, BlocksEveryFormThatRunsACommand) {
    for (const auto& form : forms_that_run_sudo()) {
        SCOPED_TRACE(form.name + ": " + form.command);
        EXPECT_EQ(verdict(with_bin(form.command, "/usr/bin")), "sudo");
    }
}

// Keeps the table honest: bash itself runs sudo in each form. A recording sudo on PATH
// appends to a log; each form runs under `bash -c`.
TEST(CommandGuard, BashRunsEveryBlockedForm) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
    testing::TempDir temp{"quarvel-guard"};
    auto bin = temp.make_subdir("bin");
    auto log = temp / "sudo.log";
    // Exits 1, so that "while sudo" ends.
    testing::write_file(bin / "sudo", "#!/bin/sh\necho \"$*\" >> \"$SUDO_LOG\"\nexit 1\n");
    fs::permissions(bin / "sudo", fs::perms::owner_all);
    std::string path = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    testing::ProcessOptions options;
    options.set_env = {{"PATH", path}, {"SUDO_LOG", log.string()}};
    options.cwd = temp.path();
    options.kill_after = std::chrono::seconds{20};
    for (const auto& form : forms_that_run_sudo()) {
        std::string command = with_bin(form.command, bin.string());
        SCOPED_TRACE(form.name + ": " + command);
        fs::remove(log);
        auto result = testing::run_process("/bin/bash", {"-c", command}, options);
        EXPECT_EQ(result.signal, 0);
        EXPECT_NE(testing::read_file(log), "") << result.err;
        EXPECT_EQ(verdict(command), "sudo");
    }
}

TEST(CommandGuard, AllowsBlockedNamesThatAreNotRun) {
    const std::vector<std::string> commands{
        "echo sudo",
        "grep sudo file",
        "man sudo",
        "ls /tmp/sudo-notes",
        "git commit -m \"sudo fix\"",
        "git log --grep=reboot",
        "echo {sudo,reboot}",
        "ls /usr/sbin/sud?",
        "echo \"$(echo sudo)\"",
        "printf '%s\\n' '$(sudo id)'",
        "echo $'it\\'s; sudo id'",  // an escaped quote does not end $'...'
        "cat <<EOF\nsudo reboot\nEOF",
        "cat <<'EOF'\n$(sudo id)\nEOF",
        "cat <<EOF''\n$(sudo id)\nEOF",
        "cat <<-EOF\n\tsudo\n\tEOF\nls",
        "cat > /tmp/x <<< sudo",
        "# sudo id",
        "echo a # ; sudo id",
        "case $x in sudo|reboot) echo no;; (dd) echo no;; esac",
        "for su in a b; do echo $su; done",
        "select opt in sudo reboot; do echo $opt; done",
        "[[ $a == sudo && -n $b || ( $c ) ]]",
        "[[ $cmd =~ ^(sudo|doas)( |$) ]] && echo refused",
        "[[ $cmd == @(sudo|doas) ]] && echo refused",
        "echo $(cat <<E)\nsudo id\nE",  // the body is read after the substitution's line
        "echo 'use $(sudo id) here'",
        "PS4='+ $(date) '; set -x; ls",
        "command -v sudo >/dev/null && echo present",
        "(( init = 1 + 2 )); echo $(( sc * 2 ))",
        "false && (( ' ))\nsudo id\n' ))",  // a quoted "))" does not end the arithmetic
        "for ((dd = 0; dd < 3; dd++)); do echo $dd; done",
        "a=(sudo reboot); echo ${#a[@]}",
        "x=sudo; echo $x",
        "declare -a cmds=(sudo dd); echo ${cmds[0]}",
        "R=(a; sudo id)",  // bash drops the line at the syntax error
        "R=(a|b) $(sudo id)",
        "find . -name sudo -print",
        "find . -exec echo sudo {} \\;",
        "echo id | xargs -I{} echo sudo {}",
        "sh script.sh sudo",
        "bash -c 'echo sudo'",
        "bash -x deploy.sh reboot",
        "env -S 'echo sudo'",
        "env -S 'echo x; sudo'",
        "env FOO=sudo ls",
        "time -p ls sudo",
        "timeout 5 ls reboot",
        "eval echo sudo",
        "trap 'echo sudo' EXIT",
        "alias ll='ls -l'",
        "f() { echo sudo; }; f",
        "coproc ls sudo",
        "exec 3>/tmp/log",
        "docker run --rm alpine echo reboot",
        "$EDITOR notes.txt",
        "\"$PYTHON\" script.py --sudo",
        "$HOME/bin/tool reboot",
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(verdict(command), std::nullopt);
    }
}

// A command name that only exists at run time is not resolved: the guard is a tripwire,
// and $EDITOR or "$PYTHON" in command position must keep working.
TEST(CommandGuard, NamesMadeAtRunTimeAreAllowed) {
    for (std::string_view command : {"$(echo sudo) id", "`echo sudo` id", "read x <<< sudo; $x id",
                                      "x=$(echo sudo); $x id", "echo sudo id | sh"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(verdict(command), std::nullopt);
    }
}

TEST(CommandGuard, RefusesCommandsPastItsLimits) {
    auto nested = [](std::string_view open, std::string_view inner, std::string_view close, int levels) {
        return repeat(open, levels) + std::string(inner) + repeat(close, levels);
    };
    struct Case {
        std::string name;
        std::string command;
        std::optional<std::string> verdict;
    };
    std::vector<Case> cases{
        {"at the length limit", "echo " + std::string(max_command_bytes - 11, 'a') + "; sudo", "sudo"},
        {"one byte past the length limit", "echo " + std::string(max_command_bytes - 4, 'a'), "<too long>"},
        {"a megabyte of env -S", repeat("env -S ", 150'000), "<too long>"},
        {"substitutions at the nesting limit", nested("$(", "sudo", ")", max_nesting), "sudo"},
        {"substitutions past the nesting limit", nested("$(", "ls", ")", max_nesting + 1), "<too complex>"},
        {"parameter defaults past the nesting limit", nested("${x:-", "ls", "}", max_nesting + 1), "<too complex>"},
        {"eval past the nesting limit", repeat("eval ", max_nesting + 1) + "ls", "<too complex>"},
        // Arrays do not nest: bash drops the line at the second "(", so nothing deepens.
        {"arrays in arrays past the nesting limit", nested("a=(", "x", ")", max_nesting + 1), std::nullopt},
        {"brace sequence too long", "{1..100000} x", "<too complex>"},
        {"brace alternatives multiplying", repeat("{a,b}", 12) + " x", "<too complex>"},
        {"variable values multiplying", "x=a; x=b; y=$x$x$x$x$x$x$x$x$x; $y", "<too complex>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.command), c.verdict);
    }
}

// A caller may bound the expansions tighter than the agent does; a command that expands
// past that bound is refused, never checked in part.
TEST(CommandGuard, ASmallerExpansionBudgetRefusesSooner) {
    const std::string value(2000, 'a');
    const std::string command = "x=" + value + "; $x; $x; $x";
    EXPECT_EQ(blocked_command_in(command, default_blocked_commands()), std::nullopt);
    EXPECT_EQ(blocked_command_in(command, default_blocked_commands(), 4000),
              (CommandRefusal{CommandRefusal::Reason::TooComplex, {}}));
    EXPECT_EQ(blocked_command_in("x=sudo; $x id", default_blocked_commands(), 4000),
              (CommandRefusal{CommandRefusal::Reason::BlockedName, "sudo"}));
}

// Inputs at the length limit built so that a scan that re-reads the rest of the text at
// each step, or nests a call per step, would take seconds or overflow the stack. Only the
// results are checked; the run time shows in the test's duration.
TEST(CommandGuard, HostileInputsAtTheLimitAreScannedInOnePass) {
    const std::size_t n = max_command_bytes / 8;
    auto fill = [](std::string head, std::string_view piece, std::string_view tail) {
        while (head.size() + piece.size() + tail.size() <= max_command_bytes) head += piece;
        return head + std::string(tail);
    };
    struct Case {
        std::string name;
        std::string command;
        std::optional<std::string> verdict;
    };
    std::vector<Case> cases{
        {"env -S chained in one word", fill("env ", "-S", "sudo"), "sudo"},
        {"env --split-string= chained", fill("env ", "--split-string=", "sudo"), "sudo"},
        {"env -S as separate words", fill("", "env -S ", "sudo"), "sudo"},
        {"env -S with a quoted chain", fill("env -S '", "-S ", "sudo'"), "sudo"},
        {"env -S with an option cluster", fill("env -", "i", "Ssudo"), "sudo"},
        {"wrappers", fill("", "nice nohup ", "sudo"), "sudo"},
        {"deep substitutions", fill("", "$(", "sudo"), "<too complex>"},
        {"many backticks", fill("", "`", "sudo"), "sudo"},
        {"deep subshells", fill("", "( ", "sudo"), "sudo"},
        {"open arithmetic", fill("", "((", "sudo"), std::nullopt},
        {"arithmetic that is not", fill("((", "(a) ", ") ; sudo"), "sudo"},
        {"many groups", fill("", "{ ", "sudo"), "sudo"},
        {"open braces in a command word", fill("", "{", ",} sudo"), std::nullopt},
        {"brackets in a command word", fill("", "*[", " sudo"), std::nullopt},
        {"many separators", fill("", "; ", "sudo"), "sudo"},
        {"many words", fill("echo", " sudo", "; reboot"), "reboot"},
        {"eval of many words", fill("eval", " x", "; reboot"), "reboot"},
        {"many here-documents", fill("cat", " <<a", "\nsudo"), std::nullopt},
        {"large array", fill("a=(", "sudo ", "); dd"), "dd"},
        {"a long value used often", fill("x=" + std::string(n, 'a') + "; ", "$x;", ""), "<too complex>"},
        {"case items", fill("case x in ", "a) ;; ", "esac; sudo"), "sudo"},
        {"find -exec", fill("find", " -exec ls \\;", " -exec sudo +"), "sudo"},
        {"quotes", fill("echo ", "'a'\"b\"", "; sudo"), "sudo"},
        {"parameter expansions", fill("echo ", "${x:-a}", "; sudo"), "sudo"},
        {"values naming each other", fill("", "e+=$e;", "$e; sudo"), "<too complex>"},
        {"a chain of values naming each other", "a=x; b=$a; c=$b; d=$c; e=$d; f=$e; g=$f; $g; sudo", "sudo"},
        // Found by the fuzzer: values appended to one name, then read through open subscripts.
        {"appended values read through open subscripts", std::string("/&e+=n/\xff\xf1\x0d\x10\x93./&e+=n/a\xf1\xff\xf1\x0d\x10\x93.\x00\x00\x00\x00\x00\x00\x00\x00&e+=n/a\xf1\x93./&e+=n/a\xf1\xff\xf1\x0d\x10\x93.\x00\x00\x00\x00\x00\x00\x00\x00&e+=n\x00 {,\xfdp &`\x00@`\x00\x00$(\xaf\x00\x22(z\x22$(\x22#r\x1d(+${e[${#\x0a#$&", 115), "<too complex>"},
    };
    // Nested as deep as the limit allows, where a text read again at every level would take
    // twice as long for each one.
    auto nest = [](std::string_view open, std::string_view close, int levels) {
        return repeat(open, levels) + "$(sudo)" + repeat(close, levels);
    };
    cases.push_back({"quoted subscripts in substitutions", nest("$(echo \"a[", "]\")", max_nesting - 3), "sudo"});
    cases.push_back({"process substitutions in regular expressions",
                     nest("$(echo [[ a =~ (<(echo ", ")) ]])", max_nesting / 3), "sudo"});
    cases.push_back({"quoted subscripts in prompts", nest("$(PS4=\"a[$(echo ", ")]\")", max_nesting / 2 - 1), "sudo"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.command.size(), max_command_bytes);
        EXPECT_EQ(verdict(c.command), c.verdict);
    }
}

TEST(CommandGuard, RefusalMessages) {
    EXPECT_EQ(blocked_command_in("ls; /sbin/REBOOT", default_blocked_commands())->message(),
              "command 'reboot' is blocked by the local Quarvel system-boundary policy");
    EXPECT_EQ(blocked_command_in(std::string(max_command_bytes + 1, 'a'), default_blocked_commands())->message(),
              "command is longer than the 65536 bytes the local Quarvel system-boundary policy checks");
    EXPECT_EQ(blocked_command_in(repeat("$(", 40), default_blocked_commands())->message(),
              "command nests or expands too deeply for the local Quarvel system-boundary policy to check");
}

// An offer whose command cannot be checked is rejected like a blocked one, before any
// component or policy is consulted.
TEST(CommandGuard, OffersPastTheLimitsAreRejected) {
    testing::TempDir temp{"quarvel-guard-offers"};
    OfferContext context{{}, default_blocked_commands(), temp.path()};
    AgentKernel kernel(build_capability_policy(SecurityMode::Trusted, {}), builtin_tool_requirement,
                       [] { return std::uint64_t{1'700'000'000'000}; });
    for (const auto& command : {std::string(max_command_bytes + 1, ' '), repeat("$(", 40)}) {
        protocol::TaskOffer offer{*TaskId::create("t-1"), "process.exec", {{"command", command}},
                                  *IdempotencyKey::create("i-1"), std::nullopt};
        auto verdict = authorize_offer(kernel, offer, context);
        ASSERT_TRUE(verdict.rejected());
        EXPECT_EQ(verdict.rejected()->rejection.code, "system_boundary_command_blocked");
        EXPECT_EQ(verdict.rejected()->rejection.message, blocked_command_in(command, default_blocked_commands())->message());
        EXPECT_FALSE(verdict.rejected()->rejection.retryable);
    }
}

}  // namespace
}  // namespace quarvel::agent
