// The bundled "process" component through its real executable: one request line in, one
// response line out, commands in process groups of their own, and a cancel from a second
// component process that ends a running exec.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component_call.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using bundled_testing::request_line;
namespace runtime = component_runtime;

// The pids of the processes whose arguments are exactly `args`.
std::vector<pid_t> processes_running(const std::vector<std::string>& args) {
    std::string wanted;
    for (const auto& a : args) wanted += a + '\0';
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// Waits (bounded) until `check` holds.
bool eventually(const std::function<bool()>& check) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (check()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return check();
}

// A sleep no other test runs: its arguments name it.
std::vector<std::string> unique_sleep(const std::string& tag) {
    return {"sleep", "600." + std::to_string(::getpid()) + tag};
}

const fs::path component_dir = bundled_testing::component_dir("process");

class ProcessComponent : public ::testing::Test {
protected:
    testing::TempDir state;

    testing::ProcessOptions options(std::string input = {}) const {
        testing::ProcessOptions o;
        o.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.path().string()}};
        o.cwd = component_dir;
        o.stdin_data = std::move(input);
        o.kill_after = 20s;
        return o;
    }

    // The response payload of one call.
    json call(const std::string& action, const json& arguments) const {
        return bundled_testing::call_component("process", action, arguments, options());
    }

    // The component started the way the agent starts it: below the host's keeper.
    runtime::ComponentProcess host() const {
        auto manifest = runtime::ComponentManifest::parse(testing::read_file(component_dir / "component.json"));
        EXPECT_TRUE(manifest);
        auto process = runtime::ComponentProcess::spawn_from_manifest_with_env(
            component_dir, *manifest, {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.path().string()}});
        if (!process) {
            ADD_FAILURE() << process.error().message();
            std::abort();
        }
        return std::move(*process);
    }

    static component_api::RequestEnvelope execute(const std::string& action, const json& arguments) {
        return {component_api::ComponentApiVersion::current(), "component:t-1",
                component_api::ComponentRequest::execute(action, arguments)};
    }
};

TEST_F(ProcessComponent, ExecRunsTheCommandAndReportsWhatItDid) {
    const auto work = state.make_subdir("work");
    struct Case {
        const char* name;
        json arguments;
        json expected;  // members of the result
    };
    const std::vector<Case> cases = {
        {"shell command with stdin",
         {{"command", "read line; echo got $line; echo oops >&2; exit 3"}, {"stdin", "ping\n"}},
         {{"exit_code", 3}, {"stdout", "got ping\n"}, {"stderr", "oops\n"}, {"timed_out", false}}},
        {"argv, cwd and env",
         {{"argv", {"/bin/sh", "-c", "pwd; echo $GREETING"}}, {"cwd", work.string()}, {"env", {{"GREETING", "hi"}}}},
         {{"exit_code", 0}, {"stdout", work.string() + "\nhi\n"}}},
        {"killed by a signal", {{"command", "kill -TERM $$"}}, {{"signal", SIGTERM}}},
        {"a closed pipe ends a writer as usual", {{"command", "yes | head -n 1"}}, {{"exit_code", 0}, {"stdout", "y\n"}}},
        {"timeout ends the whole group",
         {{"command", "sleep 30 & sleep 30"}, {"timeout_ms", 200}},
         {{"signal", SIGKILL}, {"timed_out", true}}},
        {"output past the cap is cut",
         {{"command", "head -c 1100000 /dev/zero | tr '\\\\0' a"}},
         {{"exit_code", 0}, {"stdout_truncated", true}, {"stderr_truncated", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = call("exec", c.arguments);
        ASSERT_EQ(payload["status"], "executed") << payload;
        const auto& result = payload["result"];
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(result[key], value) << key;
        EXPECT_TRUE(result["duration_ms"].is_number_unsigned());
        if (result["stdout_truncated"] == true) {
            EXPECT_EQ(result["stdout"].get<std::string>().size(), 1u << 20);
        }
    }
}

TEST_F(ProcessComponent, BadArgumentsAndFailedStartsAreComponentErrors) {
    struct Case {
        const char* name;
        json arguments;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"neither command nor argv", json::object(), "invalid_arguments"},
        {"both command and argv", {{"command", "true"}, {"argv", {"true"}}}, "invalid_arguments"},
        {"unknown argument", {{"command", "true"}, {"shell", "bash"}}, "invalid_arguments"},
        {"relative cwd", {{"command", "true"}, {"cwd", "tmp"}}, "invalid_arguments"},
        {"timeout too long", {{"command", "true"}, {"timeout_ms", 300001}}, "invalid_arguments"},
        {"missing program", {{"argv", {"/nonexistent/program"}}}, "not_found"},
        {"missing cwd", {{"command", "true"}, {"cwd", "/nonexistent/dir"}}, "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = call("exec", c.arguments);
        EXPECT_EQ(payload["status"], "error") << payload;
        EXPECT_EQ(payload["error"]["code"], c.code) << payload;
    }
}

TEST_F(ProcessComponent, CancelFromAnotherProcessEndsTheTasksCommand) {
    testing::ChildProcess exec(component_dir / "process", {},
                               options(request_line("exec", {{"command", "sleep 30"}, {"_task_key", "t-long"},
                                                             {"timeout_ms", 60000}})));
    // The record appears once the command runs.
    bool recorded = false;
    for (int i = 0; i < 400 && !recorded; ++i) {
        recorded = fs::exists(state.path() / "components/process");
        if (recorded) recorded = !fs::is_empty(state.path() / "components/process");
        if (!recorded) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(recorded);
    EXPECT_EQ(fs::status(state.path() / "components/process").permissions() & fs::perms::all, fs::perms::owner_all);

    auto cancelled = call("cancel", {{"task_key", "t-long"}});
    EXPECT_EQ(cancelled["status"], "executed") << cancelled;
    EXPECT_EQ(cancelled["result"]["cancelled"], true);

    auto result = exec.wait();
    auto payload = json::parse(result.out)["payload"];
    EXPECT_EQ(payload["status"], "error") << result.out;
    EXPECT_EQ(payload["error"]["code"], "cancelled");
    EXPECT_TRUE(fs::is_empty(state.path() / "components/process"));

    // Nothing runs under the key any more: a second cancel says so and touches nothing.
    auto again = call("cancel", {{"task_key", "t-long"}});
    EXPECT_EQ(again["result"], json({{"cancelled", false}}));
}

// The agent's limit for the call (its deadline) comes before the command's own: the host kills
// the component, and the command's shell and the sleep the shell started go with it.
TEST_F(ProcessComponent, TheCallsLimitEndsTheCommandAndWhatItStarted) {
    const auto sleep = unique_sleep("1");
    std::optional<Result<component_api::ResponseEnvelope, runtime::ProcessHostError>> response;
    {
        auto process = host();
        std::thread caller([&] {
            response = process.call_with_timeout(
                execute("exec", {{"command", sleep[0] + " " + sleep[1] + "; true"}, {"timeout_ms", 60000},
                                 {"_task_key", "t-deadline"}}),
                std::chrono::seconds(3));
        });
        EXPECT_TRUE(eventually([&] { return !processes_running(sleep).empty(); }));
        caller.join();
    }
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(*response);
    EXPECT_EQ(response->error().kind(), runtime::ProcessHostError::Kind::ResponseTimeout);
    // The call has returned: nothing of it is left, not even for a moment.
    EXPECT_EQ(processes_running(sleep), std::vector<pid_t>{});
}

// A cancel ends the command and what it started outside its group, even one that keeps the
// command's output open, and the exec answers at once.
TEST_F(ProcessComponent, CancelEndsEverythingTheCommandStarted) {
    const auto escaped = unique_sleep("2");
    const auto grouped = unique_sleep("3");
    testing::ChildProcess exec(
        component_dir / "process", {},
        options(request_line("exec", {{"command", "setsid " + escaped[0] + " " + escaped[1] + " & " + grouped[0] + " " +
                                                      grouped[1]},
                                      {"_task_key", "t-tree"},
                                      {"timeout_ms", 15000}})));
    ASSERT_TRUE(eventually([&] { return !processes_running(escaped).empty() && !processes_running(grouped).empty(); }));
    EXPECT_EQ(call("cancel", {{"task_key", "t-tree"}})["result"]["cancelled"], true);
    const auto started = std::chrono::steady_clock::now();
    auto result = exec.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the exec waited for its own time limit";
    EXPECT_EQ(json::parse(result.out)["payload"]["error"]["code"], "cancelled") << result.out;
    EXPECT_EQ(processes_running(escaped), std::vector<pid_t>{});
    EXPECT_EQ(processes_running(grouped), std::vector<pid_t>{});
}

// A started process is kept past its call by the host's keeper, and ends with the agent that
// started it, even one killed with SIGKILL.
TEST_F(ProcessComponent, AStartedProcessOutlivesItsCallButNotTheAgent) {
    const auto sleep = unique_sleep("4");
    const auto pid_file = state.path() / "started-pid";
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        {
            auto process = host();
            auto response = process.call_with_timeout(execute("start", {{"argv", sleep}}), std::chrono::seconds(10));
            const auto* executed = response ? response->payload.as_executed() : nullptr;
            std::ofstream(pid_file) << (executed ? executed->result["pid"].get<int>() : 0) << "\n";
        }  // the call is over
        while (true) ::pause();
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    pid_t started = 0;
    std::ifstream(pid_file) >> started;
    EXPECT_GT(started, 0);
    // The call is over; the command runs (once its supervisor's fork has become it).
    EXPECT_TRUE(eventually([&] { return processes_running(sleep) == std::vector<pid_t>{started}; }));

    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return processes_running(sleep).empty(); }));
    auto listed = call("list", json::object());
    ASSERT_EQ(listed["result"]["processes"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["processes"][0]["running"], false);
    EXPECT_EQ(listed["result"]["processes"][0]["signal"], SIGKILL);
}

TEST_F(ProcessComponent, ACancelBeforeTheExecKeepsItsCommandFromRunningAndOldMarksGo) {
    const auto ran = state.path() / "ran";
    auto cancelled = call("cancel", {{"task_key", "t-early"}});
    EXPECT_EQ(cancelled["status"], "executed") << cancelled;

    auto payload = call("exec", {{"command", "touch " + ran.string()}, {"_task_key", "t-early"}});
    EXPECT_EQ(payload["status"], "error") << payload;
    EXPECT_EQ(payload["error"]["code"], "cancelled");
    EXPECT_FALSE(fs::exists(ran));

    // The mark is spent: the component holds nothing for the key any more.
    EXPECT_TRUE(fs::is_empty(state.path() / "components/process"));

    // A mark whose exec never came is dropped after a day, and a record whose group is gone
    // (its component was killed) at once; a fresh mark stays.
    call("cancel", {{"task_key", "t-never"}});
    const auto marks = state.path() / "components/process";
    const auto old_mark = fs::directory_iterator(marks)->path();
    fs::last_write_time(old_mark, fs::file_time_type::clock::now() - std::chrono::hours(25));
    const auto dead_record = marks / "7464656164.pgid";
    std::ofstream(dead_record) << "999999999 12345\n";
    call("cancel", {{"task_key", "t-fresh"}});
    EXPECT_FALSE(fs::exists(old_mark));
    EXPECT_FALSE(fs::exists(dead_record));
    EXPECT_EQ(std::distance(fs::directory_iterator(marks), fs::directory_iterator()), 1);
}

TEST_F(ProcessComponent, StartedProcessOutlivesTheCallAndIsLookedAfterByLaterCalls) {
    const auto work = state.make_subdir("work");
    auto started = call("start", {{"command", "read line; echo got $line; echo note >&2; exit 4"}, {"cwd", work.string()}});
    ASSERT_EQ(started["status"], "executed") << started;
    const std::string id = started["result"]["id"];

    // The call is over (its process exited), and the process still runs, waiting for input.
    auto listed = call("list", json::object());
    ASSERT_EQ(listed["result"]["processes"].size(), 1u) << listed;
    EXPECT_EQ(listed["result"]["processes"][0]["id"], id);
    EXPECT_EQ(listed["result"]["processes"][0]["running"], true);
    EXPECT_EQ(call("wait", {{"id", id}, {"timeout_ms", 50}})["result"]["running"], true);

    EXPECT_EQ(call("input", {{"id", id}, {"data", "hello\n"}})["result"]["written"], 6);
    auto waited = call("wait", {{"id", id}, {"timeout_ms", 10000}});
    EXPECT_EQ(waited["result"], json({{"running", false}, {"exit_code", 4}})) << waited;
    EXPECT_EQ(call("logs", {{"id", id}})["result"]["content"], "got hello\n");
    EXPECT_EQ(call("logs", {{"id", id}, {"stream", "stderr"}})["result"]["content"], "note\n");
    EXPECT_EQ(call("input", {{"id", id}, {"data", "late"}})["error"]["code"], "not_running");

    auto sleeper = call("start", {{"argv", {"sleep", "30"}}});
    const std::string sleeper_id = sleeper["result"]["id"];
    EXPECT_EQ(call("stop", {{"id", sleeper_id}})["result"]["stopped"], true);
    EXPECT_EQ(call("wait", {{"id", sleeper_id}, {"timeout_ms", 5000}})["result"],
              json({{"running", false}, {"signal", SIGTERM}}));

    EXPECT_EQ(call("logs", {{"id", "p-0"}})["error"]["code"], "not_found");
    EXPECT_EQ(call("logs", {{"id", "../../etc"}})["error"]["code"], "invalid_arguments");

    // A process that ended more than a week ago is forgotten at the next list; a recent one stays.
    const auto started_dir = state.path() / "components/process/started";
    fs::last_write_time(started_dir / id / "status", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    auto later = call("list", json::object());
    ASSERT_EQ(later["result"]["processes"].size(), 1u) << later;
    EXPECT_EQ(later["result"]["processes"][0]["id"], sleeper_id);
    EXPECT_FALSE(fs::exists(started_dir / id));
}

}  // namespace
}  // namespace quarvel
