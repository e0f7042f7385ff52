// The shipped agent killed with SIGKILL at many points of its tasks' lives, and started again
// on the same state directory, against a Gateway model that keeps the books a real Gateway
// keeps: which tasks were accepted in which session, which outcome it recorded for each, and
// which sessions were declared lost. After every kill and at the end, every accepted task has
// exactly one recorded outcome or was declared lost with its session, no outcome was ever
// recorded with different content, nothing is left in the journal, and no process the agent
// started (its keepers, its components, what they started) outlives it.
//
// QUARVEL_CRASH_POINTS sets the number of kills (default 12); QUARVEL_CRASH_SEED the first seed.
//   QUARVEL_CRASH_POINTS=400 ctest --test-dir build -R crash_consistency --output-on-failure
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/gateway_books.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeGateway;
using testing::GatewayBooks;
using testing::RecordedRequest;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::stoul(text) : fallback;
}

// Where in a task's life the agent is killed.
enum class KillPoint {
    AfterOffer,           // a short while after a batch is offered: claiming, history rewrite, running, storing
    OnAcceptance,         // the Gateway has the acceptance; the agent never hears back
    OnCompletion,         // the Gateway has the outcome; the agent never hears back, the file stays
    AfterCompletion,      // just after the answer: while the journal file is being removed
    OnResume,             // during reconciliation or recovery after a restart
    AnyTime,              // at a random moment after the start
};
constexpr KillPoint all_points[] = {KillPoint::AfterOffer,      KillPoint::OnAcceptance, KillPoint::OnCompletion,
                                    KillPoint::AfterCompletion, KillPoint::OnResume,     KillPoint::AnyTime};

const char* name_of(KillPoint point) {
    switch (point) {
        case KillPoint::AfterOffer: return "after offer";
        case KillPoint::OnAcceptance: return "on acceptance";
        case KillPoint::OnCompletion: return "on completion";
        case KillPoint::AfterCompletion: return "after completion";
        case KillPoint::OnResume: return "on resume";
        case KillPoint::AnyTime: return "any time";
    }
    return "?";
}

// Files in the journal and quarantine, and anything else the state directory holds that a
// crash left half-written, by directory.
std::vector<std::string> journal_files(const fs::path& state) {
    std::vector<std::string> found;
    for (const char* dir : {"pending-completions", "completion-quarantine"}) {
        std::error_code ec;
        for (fs::directory_iterator it(state / dir, ec), end; !ec && it != end; it.increment(ec))
            found.push_back(std::string(dir) + "/" + it->path().filename().string());
    }
    return found;
}

// Processes left by the agent: any whose program is the test's component or whose working
// directory is the test's own (the agent's, and so its keepers').
std::vector<pid_t> processes_left(const fs::path& component, const fs::path& workdir) {
    std::vector<pid_t> left;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const auto exe = fs::read_symlink(it->path() / "exe", link_ec);
        const auto cwd = fs::read_symlink(it->path() / "cwd", link_ec);
        if (exe == component || cwd == workdir) left.push_back(std::stoi(name));
    }
    return left;
}

class CrashConsistency : public ::testing::Test {
protected:
    testing::TempDir root;
    fs::path state = root / "quarvel-next/agent";
    testing::TestComponentRoot components;
    std::unique_ptr<FakeGateway> gw = FakeGateway::at_dedicated_origin();
    // The Gateway's books: which tasks were accepted in which session, which outcome it
    // recorded for each, and which sessions were declared lost.
    GatewayBooks model{*gw, "dev-crash"};
    std::atomic<pid_t> agent_pid{0};

    void SetUp() override {
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
        // Each call also leaves a process in the component's group, as a component may.
        components.install("process", behaviour(), manifest);
    }

    nlohmann::json behaviour() const {
        return {{"delay_ms", 15}, {"grandchildren", 1}, {"pid_file", components.scratch("grandchildren").string()}};
    }

    // Whether every process the agent started is gone, waiting (bounded) for the kernel to
    // finish the kills.
    std::vector<pid_t> left_behind() const {
        const auto component = fs::canonical(components.root() / "process/component");
        const auto workdir = fs::canonical(root.path());
        auto left = processes_left(component, workdir);
        for (auto until = std::chrono::steady_clock::now() + 10s; !left.empty() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
            left = processes_left(component, workdir);
        }
        return left;
    }

    std::unique_ptr<ChildProcess> start_agent() {
        testing::ProcessOptions o;
        o.clean_env = true;
        o.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                     {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                     {"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()},
                     {"QUARVEL_VAVU_MAX_INFLIGHT", "4"},
                     {"QUARVEL_VAVU_PROCESS_CONCURRENCY", "2"},
                     {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                     {"HOSTNAME", "box-crash"}};
        o.cwd = root.path();
        o.kill_after = 60s;
        auto child = std::make_unique<ChildProcess>(
            testing::agent_binary(), std::vector<std::string>{"run", "--gateway", testing::dedicated_origin(), "--token", "T"},
            o);
        agent_pid = child->pid();
        return child;
    }

    void kill_agent() {
        if (const pid_t pid = agent_pid.exchange(0); pid > 0) ::kill(pid, SIGKILL);
    }
};

TEST_F(CrashConsistency, KilledAtAnyPointTheAgentDeliversEveryOutcomeExactlyOnce) {
    const std::size_t points = env_number("QUARVEL_CRASH_POINTS", 12);
    const std::size_t first_seed = env_number("QUARVEL_CRASH_SEED", 1);
    std::size_t next_task = 0;
    std::size_t reached = 0;  // rounds whose kill came at their point, not at the round's end
    auto add_tasks = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++next_task) {
            const auto id = fmt::format("t-{:05}", next_task);
            if (next_task % 2 == 0)
                model.add_task({{"task_id", id}, {"tool", "agent.echo"}, {"arguments", {{"n", next_task}}},
                                {"idempotency_key", "k-" + id}});
            else
                model.add_task({{"task_id", id}, {"tool", "process.exec"}, {"arguments", {{"command", "true"}}},
                                {"idempotency_key", "k-" + id}});
        }
    };

    for (std::size_t round = 0; round < points; ++round) {
        std::mt19937_64 random(first_seed + round);
        const KillPoint point = all_points[random() % std::size(all_points)];
        const auto delay = std::chrono::microseconds(random() % 40000);
        SCOPED_TRACE(fmt::format("kill {} (seed {}): {} + {} us", round, first_seed + round, name_of(point),
                                 delay.count()));
        add_tasks(1 + random() % 4);

        std::atomic<bool> armed{true};
        std::mutex waiting;
        std::vector<std::thread> killers;
        auto kill_later = [&](std::chrono::microseconds after) {
            std::lock_guard lock(waiting);
            killers.emplace_back([this, after] {
                std::this_thread::sleep_for(after);
                kill_agent();
            });
        };
        model.on_request([&](const std::string& what, const RecordedRequest&) {
            const bool hit = (point == KillPoint::AfterOffer && what == "offer") ||
                             (point == KillPoint::OnAcceptance && what == "accepted") ||
                             ((point == KillPoint::OnCompletion || point == KillPoint::AfterCompletion) &&
                              what == "completed") ||
                             (point == KillPoint::OnResume && what == "resume");
            if (!hit || !armed.exchange(false)) return;
            if (point == KillPoint::AfterOffer || point == KillPoint::AfterCompletion)
                kill_later(point == KillPoint::AfterCompletion ? delay / 20 : delay);
            else
                kill_agent();  // before the Gateway answers
        });
        auto agent = start_agent();
        if (point == KillPoint::AnyTime) kill_later(delay * 10);
        // Waits for the kill (the output never holds this text); a point this round never
        // reaches (nothing to resume, say) ends it after a while.
        agent->wait_for_output("AGENT_ONLINE", false, 20s);
        agent->wait_for_output("\x01 no such line", false, 500ms);
        kill_agent();
        const auto result = agent->wait();
        model.on_request(nullptr);
        if (!armed || point == KillPoint::AnyTime) ++reached;
        {
            std::lock_guard lock(waiting);
            for (auto& t : killers) t.join();
        }
        EXPECT_EQ(result.signal, SIGKILL) << result.err;
        EXPECT_EQ(model.violations(), std::vector<std::string>{});
        EXPECT_EQ(left_behind(), std::vector<pid_t>{});
    }

    // Left alone, the agent settles everything: stored outcomes delivered, lost sessions declared.
    auto agent = start_agent();
    for (int i = 0; i < 400 && !(model.settled() && journal_files(state).empty()); ++i) std::this_thread::sleep_for(25ms);
    agent->send_signal(SIGTERM);
    const auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_TRUE(model.settled());
    EXPECT_EQ(model.violations(), std::vector<std::string>{});
    EXPECT_EQ(journal_files(state), std::vector<std::string>{}) << result.err;
    EXPECT_EQ(left_behind(), std::vector<pid_t>{});
    std::size_t recorded = 0, lost = 0;
    for (const auto& [id, task] : model.tasks()) {
        SCOPED_TRACE(id);
        if (task.state == GatewayBooks::State::Completed) {
            ++recorded;
            EXPECT_EQ(task.outcome["status"], "succeeded") << task.outcome;
        }
        if (task.state == GatewayBooks::State::Lost) ++lost;
    }
    EXPECT_EQ(recorded + lost, next_task);
    std::cout << fmt::format("{} kills ({} at their point), {} tasks: {} outcomes recorded, {} declared lost with "
                             "their session\n",
                             points, reached, next_task, recorded, lost);
}

// Killed while a component runs a task, the agent leaves nothing running: not the component,
// not what the component left in its group.
TEST_F(CrashConsistency, KilledDuringACallTheAgentLeavesNoProcessBehind) {
    const auto running = components.scratch("running-{task_key}");
    auto hang = behaviour();
    hang.erase("delay_ms");
    hang["respond"] = "hang";
    hang["touch_file"] = running.string();
    components.set_behaviour("process", hang);
    model.add_task({{"task_id", "t-hang"}, {"tool", "process.exec"}, {"arguments", {{"command", "true"}}},
                    {"idempotency_key", "k-hang"}});
    auto agent = start_agent();
    const auto touched = components.scratch("running-t-hang");
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !fs::exists(touched) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(touched)) << agent->err_so_far();
    kill_agent();
    EXPECT_EQ(agent->wait().signal, SIGKILL);
    EXPECT_EQ(left_behind(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quarvel::agent
