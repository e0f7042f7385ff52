// The argument grammar, checked through the built binary: exact stdout, stderr and status.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "quarvel/testing/process.hpp"

namespace quarvel::agent {
namespace {

using testing::ProcessOptions;
using testing::run_agent;

const std::string usage_failure = std::string(usage_text) + "invalid command\n";

TEST(CommandLine, UsageTextIsExact) {
    EXPECT_EQ(usage_text.size(), 232u);
    auto r = run_agent({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_failure);
}

TEST(CommandLine, BinaryAnswersEachFormExactly) {
    // A broken configuration: if any case reached the isolation check or beyond, its message
    // (not the one expected) would show.
    ProcessOptions no_state;
    no_state.unset_env = {"QUARVEL_VAVU_AGENT_STATE_DIR"};
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::string version = "Quarvel Vavu Agent 3.1.37 (38487912119a)\n";
    const std::vector<Case> cases = {
        {{"--version"}, 0, version, ""},
        {{"version"}, 0, version, ""},
        {{"-V"}, 1, "", usage_failure},
        {{"--help"}, 1, "", usage_failure},
        {{"help"}, 1, "", usage_failure},
        {{"Version"}, 1, "", usage_failure},
        {{"version", "extra"}, 1, "", usage_failure},
        {{"capabilities", "x"}, 1, "", usage_failure},
        {{"component-manifest"}, 1, "", usage_failure},
        {{"enroll", "--token", "T", "--gateway", "https://vavu.quarvel.example"}, 1, "", usage_failure},
        {{"enroll", "--gateway", "https://vavu.quarvel.example"}, 1, "", usage_failure},
        {{"run", "--token", "T"}, 1, "", usage_failure},
        {{"run", "--gateway"}, 1, "", usage_failure},
        {{"run", "--gateway", "https://vavu.quarvel.example", "--token"}, 1, "", "--token requires a value\n"},
        {{"run", "--gateway", "https://vavu.quarvel.example", "--once", "--verbose"}, 1, "", "invalid run arguments\n"},
        {{"run", "--gateway", "https://vavu.quarvel.example", "--once=1"}, 1, "", "invalid run arguments\n"},
        // Flag errors win over the isolation check; a well-formed line reaches it.
        {{"run", "--gateway", "https://vavu.quarvel.example", "--token", "T", "--once"},
         1, "", "Vavu Agent requires an explicitly configured independent state directory\n"},
        {{"enroll", "--gateway", "https://vavu.quarvel.example", "--token", "T"},
         1, "", "Vavu Agent requires an explicitly configured independent state directory\n"},
    };
    for (const auto& c : cases) {
        auto r = run_agent(c.args, no_state);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(CommandLine, ClosedStdoutDoesNotKillTheAgent) {
    // A pipe whose reader is already gone, and SIGPIPE at its default in the child (this test
    // process may ignore it, and an ignored disposition would be inherited).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string program = testing::agent_binary().string();
    std::string word = "--version";
    char* argv[] = {program.data(), word.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandLine, ParsesRunFlagsLeftToRight) {
    struct Case {
        std::vector<std::string> args;
        RunCommand expected;
    };
    const std::vector<Case> cases = {
        {{"run", "--gateway", "G"}, {"G", std::nullopt, false}},
        {{"run", "--gateway", "G", "--once", "--once"}, {"G", std::nullopt, true}},
        // "--token" takes the next word whatever it is.
        {{"run", "--gateway", "G", "--token", "--once"}, {"G", "--once", false}},
        {{"run", "--gateway", "G", "--token", "a", "--once", "--token", "b"}, {"G", "b", true}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(std::get<RunCommand>(*parsed), c.expected);
    }
    auto enroll = parse_command_line({"enroll", "--gateway", "G", "--token", "T"});
    EXPECT_EQ(std::get<EnrollCommand>(*enroll), (EnrollCommand{"G", "T"}));
}

}  // namespace
}  // namespace quarvel::agent
