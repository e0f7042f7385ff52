// Runs a program (normally the built quarvel-agent) as a child process with chosen arguments
// and environment, capturing standard output, standard error and the exit status. fork/exec
// with pipes, no shell.
//
//   auto r = run_agent({"enroll", "--gateway", url, "--token", "T"},
//                      {.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", dir}}});
//   EXPECT_EQ(r.exit_code, 1); EXPECT_EQ(r.err, "...\n");
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::testing {

struct ProcessOptions {
    std::map<std::string, std::string> set_env;  // added to or replacing inherited variables
    std::vector<std::string> unset_env;          // removed from the inherited environment
    bool clean_env = false;                       // start from an empty environment instead
    std::optional<std::filesystem::path> cwd;
    std::string stdin_data;                       // written to the child's stdin, then closed
    std::chrono::milliseconds kill_after{std::chrono::seconds{60}};  // safety net: SIGKILL after this
};

struct ProcessResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;      // the terminating signal, 0 for a normal exit
    std::string out;
    std::string err;
};

// A running child. Output is collected in the background, so the child never blocks on a
// full pipe; wait_for_output lets a test wait for a line before acting (e.g. send SIGTERM).
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
    ~ChildProcess();  // kills (SIGKILL) and reaps the child if still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    void send_signal(int signal);
    std::string out_so_far() const;
    std::string err_so_far() const;
    // Blocks until stdout (or stderr) contains `text`, the child exits, or `limit` passes.
    bool wait_for_output(std::string_view text, bool on_stderr = false,
                         std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
    // Waits for the exit (killing it after options.kill_after) and returns everything.
    ProcessResult wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The agent binary from env QUARVEL_AGENT_BIN (aborts the test binary when unset).
std::filesystem::path agent_binary();
ProcessResult run_agent(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace quarvel::testing
