// A finished task's outcome that the file system refuses to store is kept and stored again
// until it is on disk, so a passing shortage (no descriptor left, a full disk that is cleared)
// costs no outcome; only a shutdown gives it up, and the agent still drains.
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/testing/file_faults.hpp"
#include "run_loop_fixture.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace loop_testing;
using platform::FileCall;

// The journal file's temporary: the first file a store opens.
testing::FailCall::PathMatch journal_temporary(const fs::path& state) {
    return [dir = state / "pending-completions"](const fs::path& path) {
        return path.parent_path() == dir && path.filename().string().find(".json.vavu.") != std::string::npos;
    };
}

class OutcomeStoreTest : public TaskFlowTest {
protected:
    void SetUp() override {
        TaskFlowTest::SetUp();
        env.timing.outcome_store_retry = 5ms;
        env.timing.outcome_store_retry_cap = 20ms;
        offer_once(nlohmann::json::array({offer("t-1", "agent.echo", {{"say", "hi"}})}));
    }
};

TEST_F(OutcomeStoreTest, AnOutcomeTheFileSystemRefusesIsStoredOnceItCanBeAndDeliveredOnce) {
    testing::FailCall no_descriptor(FileCall::Open, journal_temporary(state), EMFILE, 1, 3);
    run_until_completions(1);

    EXPECT_EQ(gw.count(completed_path), 1u);
    EXPECT_EQ(completion_of("t-1"), nlohmann::json::parse(R"({"status":"succeeded","result":{"echo":{"say":"hi"}}})"));
    EXPECT_FALSE(fs::exists(journal(state, "t-1")));
    const std::string error = "error=create pending completion journal: Too many open files (os error 24)";
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_STORE_DEFERRED"),
              (std::vector<std::string>{"AGENT_COMPLETION_STORE_DEFERRED task_id=t-1 attempt=1 retry_ms=5 " + error,
                                        "AGENT_COMPLETION_STORE_DEFERRED task_id=t-1 attempt=2 retry_ms=10 " + error,
                                        "AGENT_COMPLETION_STORE_DEFERRED task_id=t-1 attempt=3 retry_ms=20 " + error}));
    EXPECT_EQ(events.err().find("Agent task completion"), std::string::npos) << events.err();
}

TEST_F(OutcomeStoreTest, AStoreThatNeverSucceedsIsGivenUpWhenTheAgentStops) {
    testing::FailCall read_only(FileCall::Open, journal_temporary(state), EROFS, 1, INT_MAX);
    auto running = start();
    // Still trying after the pause has reached its cap: the worker holds on to the outcome.
    // (Not an ASSERT: the loop must be stopped whatever happened, or the test never ends.)
    EXPECT_TRUE(events.wait_for("AGENT_COMPLETION_STORE_DEFERRED task_id=t-1 attempt=4 retry_ms=20 ")) << events.err();
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    EXPECT_EQ(gw.count(completed_path), 0u);
    // The worker's end is reported in the loop's words for a worker that failed.
    const auto err = events.err();
    EXPECT_NE(err.find(": create pending completion journal: Read-only file system (os error 30)\n"), std::string::npos)
        << err;
    // The session stays in the history, so the next start declares the task's session.
    EXPECT_NE(testing::read_file(state / "accepted-sessions.json").find("\"s-1\""), std::string::npos);
}

}  // namespace
}  // namespace quarvel::agent
