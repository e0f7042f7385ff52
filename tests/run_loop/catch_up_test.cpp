// Catching up when a session starts: the heartbeats around restart reconciliation and
// completion recovery, a reconciliation cut short, and the relief of a long session history.
#include <algorithm>

#include "run_loop_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

using namespace loop_testing;

constexpr const char* resume_path = quarvel::gateway::path::resume.data();

class CatchUpTest : public TaskFlowTest {
protected:
    void SetUp() override {
        TaskFlowTest::SetUp();
        gw.respond(resume_path, {200, ""});
    }
};

TEST_F(CatchUpTest, ReconciliationInterruptedByShutdownStillWritesItsBackoffLineThenStops) {
    remember_sessions(state, {"o-1", "o-2"});
    gw.respond_with(resume_path, [this](const testing::RecordedRequest&) {
        stop();
        return Answer(200, "");
    });
    auto running = start();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    const auto lines = events.err_lines();
    const auto deferred = std::find(lines.begin(), lines.end(),
                                    "AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=restart reconciliation "
                                    "interrupted by shutdown");
    ASSERT_NE(deferred, lines.end()) << events.err();
    ASSERT_NE(deferred + 1, lines.end()) << events.err();
    EXPECT_EQ(deferred[1].rfind("AGENT_RECONNECT_BACKOFF attempt=1 delay_ms=", 0), 0u) << events.err();
    EXPECT_EQ(history_of(state), std::vector<std::string>{"o-2"});
    EXPECT_EQ(gw.count(resume_path), 1u);
    EXPECT_EQ(gw.count(connect_path), 1u);
    EXPECT_EQ(events.out_lines("AGENT_ONLINE").size(), 0u);
}

TEST_F(CatchUpTest, FailedConnectTimeHeartbeatsEndThePassWithTheirOwnLine) {
    struct Case {
        const char* name;
        bool stored;                     // an outcome of s-1 waits in the journal
        std::vector<Answer> heartbeats;  // of s-1, the last one refused
        std::string line;
    };
    const std::string refused = "Gateway heartbeat rejected (503 Service Unavailable)";
    const std::vector<Case> cases = {
        {"before restart reconciliation", false, {{503, "busy"}},
         "Agent restart reconciliation readiness failed: " + refused},
        {"after restart reconciliation", false, {{200, ""}, {503, "busy"}},
         "Agent restart reconciliation final heartbeat failed: " + refused},
        {"before completion recovery", true, {{200, ""}, {200, ""}, {503, "busy"}},
         "Agent completion recovery readiness failed: " + refused},
        {"after completion recovery", true, {{200, ""}, {200, ""}, {200, ""}, {503, "busy"}},
         "Agent completion recovery final heartbeat failed: " + refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        std::filesystem::remove_all(state / "pending-completions");
        if (c.stored) store_outcome(state, "s-1", "t-1");
        gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2", 60000)}});
        auto beats = c.heartbeats;
        beats.emplace_back(200, "");
        gw.respond_sequence(heartbeat_path, beats);
        auto running = start();
        EXPECT_TRUE(case_events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-2", false));
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

        const auto lines = case_events.err_lines();
        const auto failed = std::find(lines.begin(), lines.end(), c.line);
        ASSERT_NE(failed, lines.end()) << case_events.err();
        ASSERT_NE(failed + 1, lines.end());
        EXPECT_EQ(failed[1].rfind("AGENT_RECONNECT_BACKOFF attempt=1 ", 0), 0u) << case_events.err();
        EXPECT_EQ(case_events.out_lines("AGENT_ONLINE").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(journal(state, "t-1")));
    }
}

TEST_F(CatchUpTest, OrphanDeclarationLostInTransportKeepsOnlyThatSession) {
    std::vector<std::string> orphans;
    for (int i = 1; i <= 8; ++i) orphans.push_back(fmt::format("o-{}", i));
    remember_sessions(state, orphans);
    const Answer late = too_late("");
    gw.respond_with(resume_path, [late](const testing::RecordedRequest& r) {
        return r.json["resume"]["previous_session_id"] == "o-3" ? late : Answer(200, "");
    });
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_RESTART_RECONCILIATION_DEFERRED")) << events.err();
    stop();
    EXPECT_TRUE(finish(running));
    const auto deferred = events.err_lines("AGENT_RESTART_RECONCILIATION_DEFERRED");
    ASSERT_EQ(deferred.size(), 1u);
    const std::string expected = "AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=restart orphan "
                                 "reconciliation transport failed for previous session o-3: resume pending completion "
                                 "transport failed: transport_class=";
    EXPECT_EQ(deferred[0].substr(0, expected.size()), expected) << deferred[0];
    EXPECT_EQ(history_of(state), std::vector<std::string>{"o-3"});
}

// s-1 accepts and delivers t-1, then ends; at s-2 the history (s-1) has reached the relief
// threshold, and its declaration is answered slowly.
class ReliefTest : public CatchUpTest {
protected:
    void SetUp() override {
        CatchUpTest::SetUp();
        env.timing.session_history_relief = 1;
        gw.respond_with(poll_path, [this](const testing::RecordedRequest& r) {
            if (r.json["session_id"] == "s-1" && gw.count(accepted_path) == 0)
                return Answer(200, nlohmann::json::array({offer("t-1", "agent.echo", {{"n", 1}})}).dump());
            return Answer(200, "[]");
        });
        gw.respond(resume_path, Answer(200, "").after(250ms));
    }

    // Heartbeats of s-1 end it once t-1 was delivered; those of s-2 are answered by `s2`.
    void end_first_session_then(Answer s2) {
        gw.respond_with(heartbeat_path, [this, s2](const testing::RecordedRequest& r) {
            if (r.json["session_id"] == "s-1")
                return gw.count(completed_path) > 0 ? Answer(401, "session ended") : Answer(200, "");
            return r.json["session_id"] == "s-2" ? s2 : Answer(200, "");
        });
    }
};

TEST_F(ReliefTest, HeartbeatsKeepTheSessionAliveWhileTheHistoryIsRelieved) {
    gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2", 60000)}});
    end_first_session_then(Answer(200, ""));
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_SESSION_HISTORY_RELIEVED sessions=1 kept=0 session_id=s-2")) << events.err();
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-2", false));
    stop();
    EXPECT_TRUE(finish(running));

    // While the declaration of s-1 was in flight, s-2 was kept alive.
    std::size_t beats_during = 0;
    bool declaring = false;
    for (const auto& r : gw.requests()) {
        if (r.path == resume_path) declaring = true;
        if (r.path == poll_path && r.json["session_id"] == "s-2") break;
        if (declaring && r.path == heartbeat_path && r.json["session_id"] == "s-2") ++beats_during;
    }
    EXPECT_GE(beats_during, 2u);
    EXPECT_TRUE(history_of(state).empty());
}

TEST_F(ReliefTest, AFailedReliefHeartbeatEndsThePass) {
    gw.respond_sequence(connect_path,
                        {{200, accepted("s-1")}, {200, accepted("s-2", 60000)}, {200, accepted("s-3", 60000)}});
    end_first_session_then(Answer(503, "busy"));
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-3", false)) << events.err();
    stop();
    EXPECT_TRUE(finish(running));
    const auto lines = events.err_lines();
    const auto deferred = std::find(lines.begin(), lines.end(),
                                    "AGENT_SESSION_HISTORY_RELIEF_DEFERRED session_id=s-2 error=session history relief "
                                    "heartbeat failed: Gateway heartbeat rejected (503 Service Unavailable)");
    ASSERT_NE(deferred, lines.end()) << events.err();
    ASSERT_NE(deferred + 1, lines.end());
    EXPECT_EQ(deferred[1].rfind("AGENT_RECONNECT_BACKOFF attempt=", 0), 0u) << events.err();
    EXPECT_EQ(events.out_lines("AGENT_ONLINE device_id=dev-1 session_id=s-2").size(), 0u);
}

}  // namespace
}  // namespace quarvel::agent
