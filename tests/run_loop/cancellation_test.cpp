// Cancellations the Gateway lists: signalled through the "process" component beside the loop,
// a few at a time and never more than one poll asked for, each failure on a line of its own.
#include <algorithm>
#include <set>

#include "run_loop_fixture.hpp"

namespace quarvel::agent {
namespace {

using namespace loop_testing;

std::string id_list(const std::string& prefix, int n) {
    auto ids = nlohmann::json::array();
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("{}-{}", prefix, i));
    return ids.dump();
}

// A "process" component whose "cancel" does what each test says.
class CancellationSignalsTest : public RunLoopTest {
protected:
    std::filesystem::path marks = root.make_subdir("marks");
    std::filesystem::path gate = root / "gate-open";

    void SetUp() override {
        RunLoopTest::SetUp();
        gw.respond(connect_path, {200, accepted("s-1", 20)});
        // The call limit is never what ends a call here.
        env.timing.cancellation_call_limit = 20s;
    }

    void install_process(const nlohmann::json& cancel_behaviour) {
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute", "process.manage"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}},
                               {{"name", "cancel"}, {"tool", "process.cancel"}, {"capability", "process.manage"}}};
        std::filesystem::remove_all(components.root() / "process");
        components.install("process", {{"by_action", {{"cancel", cancel_behaviour}}}}, manifest);
    }

    // Each cancel call marks its task key, then answers once the gate is open.
    void install_gated_process() {
        install_process({{"touch_file", (marks / "{task_key}").string()}, {"wait_for_file", gate.string()}});
    }

    std::set<std::string> marked() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(marks)) names.insert(entry.path().filename());
        return names;
    }

    bool wait_for_marks(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (marked().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(CancellationSignalsTest, HangingSignalsNeverHoldUpTheLoopAndOnlyTheAskedNumberIsSignalled) {
    install_gated_process();
    // 5 000 ids where 64 were asked for, then 10 more while the first 64 are still pending.
    gw.respond_sequence(cancellations_path, {{200, id_list("c", 5000)}, {200, id_list("n", 10)}, {200, "[]"}});
    auto running = start();
    ASSERT_TRUE(gw.wait_for_count(cancellations_path, 2));

    // Heartbeats and polls go on while four calls hang, and no fifth one starts.
    EXPECT_TRUE(wait_for_marks(4));
    EXPECT_TRUE(gw.wait_for_count(heartbeat_path, gw.count(heartbeat_path) + 5, 5s));
    EXPECT_TRUE(gw.wait_for_count(poll_path, gw.count(poll_path) + 5, 5s));
    EXPECT_EQ(marked().size(), 4u);

    testing::write_file(gate, "");
    EXPECT_TRUE(wait_for_marks(68));
    EXPECT_TRUE(gw.wait_for_count(cancellations_path, gw.count(cancellations_path) + 3));
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    // The first 64 of the long list and the four of the short one that found a place.
    std::set<std::string> expected;
    for (int i = 0; i < 64; ++i) expected.insert(fmt::format("c-{}", i));
    for (int i = 0; i < 4; ++i) expected.insert(fmt::format("n-{}", i));
    EXPECT_EQ(marked(), expected);
    std::vector<std::string> full;
    for (int i = 4; i < 10; ++i)
        full.push_back(fmt::format("Agent process cancellation signal failed task_id=n-{}: too many process "
                                   "cancellations waiting",
                                   i));
    EXPECT_EQ(events.err_lines("Agent process cancellation signal failed"), full);
}

TEST_F(CancellationSignalsTest, TheDrainDoesNotWaitForHangingSignals) {
    install_gated_process();
    gw.respond_sequence(cancellations_path, {{200, id_list("c", 10)}, {200, "[]"}});
    auto running = start();
    EXPECT_TRUE(wait_for_marks(4));
    stop();
    EXPECT_TRUE(events.wait_for("AGENT_DRAINED session_id=s-1")) << events.err();
    // Only now may the calls in flight end; the waiting ones are dropped.
    testing::write_file(gate, "");
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    EXPECT_EQ(marked().size(), 4u);
    EXPECT_EQ(events.err_lines("Agent process cancellation signal failed").size(), 0u) << events.err();
}

TEST_F(CancellationSignalsTest, EachFailedSignalIsLoggedWithItsId) {
    struct Case {
        const char* name;
        std::string mode;  // the session's
        nlohmann::json cancel;
        std::string error;  // how each line's error begins
    };
    const std::vector<Case> cases = {
        {"locked mode denies the cancel action", "locked", nlohmann::json::object(),
         "process cancellation rejected: "},
        {"the component answers with an error", "trusted",
         {{"respond", "error"}, {"error", {{"code", "unknown_task"}, {"message", "no such task"}, {"retryable", false}}}},
         "process cancellation failed: no such task"},
        {"the component answers something else", "trusted", {{"respond", "health"}},
         "unexpected process cancellation response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        gw.respond(connect_path, {200, accepted("s-1", 20, c.mode)});
        install_process(c.cancel);
        gw.respond_sequence(cancellations_path, {{200, R"(["c-1","c-2"])"}, {200, "[]"}});
        auto running = start();
        EXPECT_TRUE(case_events.wait_for("task_id=c-1: ")) << case_events.err();
        EXPECT_TRUE(case_events.wait_for("task_id=c-2: ")) << case_events.err();
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        // Sent beside each other, the two may end in either order.
        auto lines = case_events.err_lines("Agent process cancellation signal failed");
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 2u) << case_events.err();
        for (int i = 0; i < 2; ++i) {
            const auto head = fmt::format("Agent process cancellation signal failed task_id=c-{}: {}", i + 1, c.error);
            EXPECT_EQ(lines[i].substr(0, head.size()), head) << lines[i];
        }
    }
}

}  // namespace
}  // namespace quarvel::agent
