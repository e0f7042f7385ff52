// The built binary's lines under the journal: prefixed only on the very stream JOURNAL_STREAM
// names, exactly as before on anything else.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

std::string device_and_inode(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Runs the agent with `args`, its stdout and stderr written to the two files, JOURNAL_STREAM
// set to `journal_stream` and no state directory; returns the exit status.
int run_into_files(const std::vector<std::string>& args, const std::filesystem::path& out,
                   const std::filesystem::path& err, const std::string& journal_stream) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("JOURNAL_STREAM=") || text.starts_with("QUARVEL_VAVU_AGENT_STATE_DIR=")) continue;
        env_text.emplace_back(text);
    }
    env_text.push_back("JOURNAL_STREAM=" + journal_stream);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = testing::agent_binary().string();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_APPEND, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(JournalStreamBinary, OnlyTheNamedStreamCarriesPriorities) {
    testing::TempDir dir;
    const std::string refused = "Vavu Agent requires an explicitly configured independent state directory\n";
    const std::string version = "Quarvel Vavu Agent 3.1.37 (38487912119a)\n";
    const std::vector<std::string> run{"run", "--gateway", "https://vavu.quarvel.example/", "--once"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string journal;  // "out", "err" or "elsewhere"
        int exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a failed command on the journal is an error", run, "err", 1, "", "<3>" + refused},
        {"stdout is not the journal then", {"--version"}, "err", 0, version, ""},
        {"a result on the journal is information", {"--version"}, "out", 0, "<6>" + version, ""},
        {"another file: the bytes as ever", run, "elsewhere", 1, "", refused},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = dir / ("out" + std::to_string(round));
        const auto err = dir / ("err" + std::to_string(round));
        const auto elsewhere = dir / ("elsewhere" + std::to_string(round++));
        for (const auto& file : {out, err, elsewhere}) testing::write_file(file, "");
        const auto named = c.journal == "out" ? out : c.journal == "err" ? err : elsewhere;
        EXPECT_EQ(run_into_files(c.args, out, err, device_and_inode(named)), c.exit_code);
        EXPECT_EQ(testing::read_file(out), c.out);
        EXPECT_EQ(testing::read_file(err), c.err);
    }
}

}  // namespace
}  // namespace quarvel::agent
