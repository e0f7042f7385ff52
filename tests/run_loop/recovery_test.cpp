// Catching up after a start or a reconnect: stored outcomes delivered exactly once, the
// previous process's sessions declared, and cancellations passed on to the "process" component.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "run/task_workers.hpp"
#include "run_loop_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

using namespace loop_testing;

constexpr const char* resume_path = quarvel::gateway::path::resume.data();

PendingCompletion stored_outcome(const std::string& session_id, const std::string& task_id) {
    return PendingCompletion{SessionId::create(session_id).value(), IdempotencyKey::create("k-" + task_id).value(),
                             protocol::TaskCompleted{TaskId::create(task_id).value(),
                                                     protocol::TaskOutcome::succeeded({{"echo", task_id}})}};
}

nlohmann::json receipt_of(const std::string& task_id) {
    return {{"terminal", true}, {"receipt", {{"status", "succeeded"}, {"result", {{"echo", task_id}}}}}};
}

std::vector<std::string> task_ids_of(const std::vector<testing::RecordedRequest>& requests) {
    std::vector<std::string> ids;
    for (const auto& r : requests) ids.push_back(r.json["completed"]["task_id"]);
    return ids;
}

class RecoveryTest : public TaskFlowTest {
protected:
    std::filesystem::path pending_root() const { return state / "pending-completions"; }
    std::filesystem::path history_path() const { return state / "accepted-sessions.json"; }

    void SetUp() override {
        TaskFlowTest::SetUp();
        gw.respond(resume_path, {200, ""});
    }

    void store(const std::string& session_id, const std::string& task_id) {
        ASSERT_TRUE(store_pending_completion(pending_root(), stored_outcome(session_id, task_id)));
    }

    void remember(const std::vector<std::string>& sessions) {
        std::vector<SessionId> ids;
        for (const auto& s : sessions) ids.push_back(SessionId::create(s).value());
        ASSERT_TRUE(store_session_history(history_path(), ids));
    }

    std::vector<std::string> history() const {
        auto loaded = load_session_history(history_path());
        EXPECT_TRUE(loaded);
        std::vector<std::string> ids;
        if (loaded)
            for (const auto& s : *loaded) ids.push_back(s.str());
        return ids;
    }

    bool stored(const std::string& task_id) const { return std::filesystem::exists(journal(state, task_id)); }

    // A "process" component whose exec of task T answers once the file T appears in `marks`.
    void install_held_process(const std::filesystem::path& marks) {
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
        std::filesystem::remove_all(components.root() / "process");
        components.install("process", {{"wait_for_file", (marks / "{task_key}").string()}}, manifest);
    }

    // Runs until `line` was written, lets the held task `task_id` answer, and stops the agent
    // once `posts` completions were posted.
    void run_releasing(const std::string& line, const std::filesystem::path& marks, const std::string& task_id,
                       std::size_t posts) {
        auto running = start();
        EXPECT_TRUE(events.wait_for(line)) << events.err();
        std::ofstream(marks / task_id) << "";
        EXPECT_TRUE(gw.wait_for_count(completed_path, posts)) << events.err();
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    }

    // Runs until `line` was written, then stops the agent.
    void run_until(const std::string& line) {
        auto running = start();
        EXPECT_TRUE(events.wait_for(line)) << events.err();
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    }
};

TEST_F(RecoveryTest, OutcomesOfTheCurrentSessionArePostedDirectlyBeforeAnyWork) {
    env.timing.reconciliation_keepalive = 10s;  // no keepalive among the posts: the order is exact
    store("s-1", "t-2");
    store("s-1", "t-1");
    run_until("AGENT_COMPLETION_RECOVERY recovered=2 session_id=s-1");

    EXPECT_EQ(gw.count(resume_path), 0u);
    EXPECT_EQ(task_ids_of(gw.requests_to(completed_path)), (std::vector<std::string>{"t-1", "t-2"}));
    EXPECT_FALSE(stored("t-1"));
    EXPECT_FALSE(stored("t-2"));
    EXPECT_EQ(events.err_lines("AGENT_RESTART_RECONCILIATION "),
              std::vector<std::string>{"AGENT_RESTART_RECONCILIATION sessions=0 recovered_completions=0 session_id=s-1"});

    // The posts go out between a not-ready and a ready heartbeat, before any poll.
    std::string order;
    for (const auto& r : gw.requests()) {
        if (r.path == heartbeat_path) order += r.json["heartbeat"]["execution"]["ready"] ? "R" : "B";
        if (r.path == completed_path) order += "P";
        if (r.path == poll_path || r.path == cancellations_path) order += "Q";
    }
    // (The test stops the agent once the recovery line is out, so a drain heartbeat may come
    // before the first poll.)
    EXPECT_EQ(order.substr(0, 6), "BRBPPR") << order;
    EXPECT_GE(order.find('Q'), 6u) << order;
}

TEST_F(RecoveryTest, EarlierSessionIsDeclaredOnceThenHandedOverAndLeavesTheHistory) {
    store("s-0", "t-2");
    store("s-0", "t-1");
    remember({"s-0"});
    run_until("AGENT_RESTART_RECONCILIATION sessions=1 recovered_completions=2 session_id=s-1");

    const auto resumes = gw.requests_to(resume_path);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].json, nlohmann::json::parse(R"({
        "device_id": "dev-1", "session_id": "s-1", "session_token": "tok-s-1",
        "resume": {"device_id": "dev-1", "previous_session_id": "s-0", "checkpoints": [
            {"task_id": "t-1", "idempotency_key": "k-t-1", "completed": true},
            {"task_id": "t-2", "idempotency_key": "k-t-2", "completed": true}]}})"));
    const auto posts = gw.requests_to(completed_path);
    EXPECT_EQ(task_ids_of(posts), (std::vector<std::string>{"t-1", "t-2"}));
    for (const auto& post : posts) EXPECT_EQ(post.json["session_id"], "s-1");
    // The declaration comes before the posts.
    const auto log = gw.requests();
    const auto first = [&log](const char* path) {
        return std::find_if(log.begin(), log.end(), [path](const auto& r) { return r.path == path; });
    };
    EXPECT_LT(first(resume_path), first(completed_path));
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(stored("t-1"));
    EXPECT_FALSE(stored("t-2"));
}

TEST_F(RecoveryTest, RefusedResumeSettlesWhatTheGatewayHoldsAndDeclaresOnlyTheRest) {
    store("s-0", "t-1");
    store("s-0", "t-2");
    store("s-0", "t-3");
    gw.respond(resume_path, {409, "unknown session"});
    gw.respond_with(reconcile_path, [](const testing::RecordedRequest& r) {
        const std::string task = r.json["task_id"];
        if (task == "t-1") return Answer::json(200, receipt_of("t-1"));
        if (task == "t-3") return Answer::json(200, {{"terminal", true}, {"receipt", nullptr}});
        return Answer::json(200, {{"terminal", false}});
    });
    run_until("AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=pending completion batch resume "
              "rejected (409 Conflict): unknown session");

    const auto resumes = gw.requests_to(resume_path);
    ASSERT_GE(resumes.size(), 2u);
    EXPECT_EQ(resumes[0].json["resume"]["checkpoints"].size(), 3u);
    ASSERT_EQ(resumes[1].json["resume"]["checkpoints"].size(), 1u);
    EXPECT_EQ(resumes[1].json["resume"]["checkpoints"][0]["task_id"], "t-2");
    EXPECT_FALSE(stored("t-1"));  // the Gateway holds it
    EXPECT_TRUE(stored("t-2"));   // still unresolved
    EXPECT_FALSE(stored("t-3"));  // conflicting: set aside
    EXPECT_TRUE(std::filesystem::exists(state / "completion-quarantine" / journal(state, "t-3").filename()));
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_RECONCILIATION_CONFLICT"),
              std::vector<std::string>{"AGENT_COMPLETION_RECONCILIATION_CONFLICT task_id=t-3 detail=unknown session"});
    EXPECT_NE(events.err().find("reason=resume_terminal_conflict_409 Conflict"), std::string::npos) << events.err();
    EXPECT_EQ(gw.count(completed_path), 0u);
}

TEST_F(RecoveryTest, ASessionSettledTaskByTaskAfterARefusedResumeIsStillDeclaredBeforeItLeavesTheHistory) {
    // s-0 ran t-1, whose outcome the Gateway already holds, and tasks that died with the
    // process unstored: only the history remembers them, and only a declaration of s-0 tells
    // the Gateway they are gone. The resume naming t-1 is refused; t-1 is settled on its own,
    // then s-0 is declared without checkpoints, and only an accepted declaration settles it.
    struct Case {
        const char* name;
        Answer declaration;
        const char* line;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"declaration accepted", {200, ""}, "AGENT_RESTART_RECONCILIATION sessions=1 recovered_completions=1 session_id=s-1",
         false},
        {"declaration refused", {409, "unknown session"},
         "AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=restart orphan reconciliation rejected for "
         "previous session s-0 (409 Conflict): unknown session",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.clear_log();
        shutdown->store(false);
        std::filesystem::remove_all(pending_root());
        store("s-0", "t-1");
        remember({"s-0"});
        gw.respond_sequence(resume_path, {{409, "unknown session"}, c.declaration});
        gw.respond(reconcile_path, Answer::json(200, receipt_of("t-1")));
        run_until(c.line);

        const auto resumes = gw.requests_to(resume_path);
        ASSERT_GE(resumes.size(), 2u);
        EXPECT_EQ(resumes[0].json["resume"]["checkpoints"].size(), 1u);
        EXPECT_EQ(resumes[1].json["resume"]["previous_session_id"], "s-0");
        EXPECT_TRUE(resumes[1].json["resume"]["checkpoints"].empty());
        EXPECT_EQ(history().empty(), !c.listed);
        EXPECT_FALSE(stored("t-1"));
    }
}

TEST_F(RecoveryTest, EarlierSessionsGoInByteOrderAndAFailureLeavesTheLaterOnesUntouched) {
    store("s-b", "t-b");
    store("s-B", "t-B");
    gw.respond(resume_path, {500, "down"});
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    run_until("AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=pending completion batch resume "
              "rejected (500 Internal Server Error): down");

    for (const auto& resume : gw.requests_to(resume_path)) EXPECT_EQ(resume.json["resume"]["previous_session_id"], "s-B");
    for (const auto& reconcile : gw.requests_to(reconcile_path)) EXPECT_EQ(reconcile.json["task_id"], "t-B");
    EXPECT_TRUE(stored("t-b"));
    EXPECT_TRUE(stored("t-B"));
    // Work waits for the catch-up: no task was asked for.
    EXPECT_EQ(gw.count(poll_path), 0u);
}

TEST_F(RecoveryTest, AJournalLongerThanOneLoadComesOnlineWithEveryOutcomeDeliveredAndDeclared) {
    // 600 outcomes: the first 512 by name are of s-a, which the history does not list, the 88
    // after them of s-0, which it does. Declared before they are read, s-0 would be declared
    // as holding no outcome at all.
    for (int i = 0; i < 512; ++i) store("s-a", fmt::format("t-a{:03}", i));
    for (int i = 0; i < 88; ++i) store("s-0", fmt::format("t-z{:03}", i));
    remember({"s-0"});
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_RESTART_RECONCILIATION sessions=1 recovered_completions=600 session_id=s-1"))
        << events.err();
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE ", false)) << events.out();
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    EXPECT_EQ(gw.count(completed_path), 600u);
    EXPECT_TRUE(std::filesystem::is_empty(pending_root()));
    EXPECT_TRUE(history().empty());
    std::map<std::string, std::vector<std::size_t>> resumes;  // checkpoints of each resume, by session
    for (const auto& r : gw.requests_to(resume_path))
        resumes[r.json["resume"]["previous_session_id"]].push_back(r.json["resume"]["checkpoints"].size());
    EXPECT_EQ(resumes["s-0"], std::vector<std::size_t>{88});
    EXPECT_EQ(resumes["s-a"], std::vector<std::size_t>{512});
}

TEST_F(RecoveryTest, OrphanSessionsAreDeclaredConcurrentlyOnlyWhenEightLeadTheList) {
    struct Case {
        const char* name;
        std::size_t orphans;
        std::size_t most_in_flight;
    };
    const std::vector<Case> cases = {{"seven, one by one", 7, 1}, {"eight at once", 8, 8}, {"eight, then one", 9, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        std::vector<std::string> orphans;
        for (std::size_t i = 1; i <= c.orphans; ++i) orphans.push_back(fmt::format("o-{}", i));
        remember(orphans);

        // Each declaration is answered 150 ms after it arrives; one that arrives while earlier
        // ones are unanswered ran concurrently with them.
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        gw.respond_with(resume_path, [&](const testing::RecordedRequest&) {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            return Answer(200, "").after(150ms);
        });
        auto running = start();
        EXPECT_TRUE(case_events.wait_for(fmt::format("AGENT_RESTART_RECONCILIATION sessions={} ", c.orphans)))
            << case_events.err();
        stop();
        EXPECT_TRUE(finish(running));

        std::size_t most = 0;
        for (std::size_t k = 0; k < arrivals.size(); ++k) {
            std::size_t in_flight = 1;
            for (std::size_t j = 0; j < k; ++j) in_flight += arrivals[j] + 150ms > arrivals[k] ? 1 : 0;
            most = std::max(most, in_flight);
        }
        EXPECT_EQ(most, c.most_in_flight);
        const auto resumes = gw.requests_to(resume_path);
        ASSERT_EQ(resumes.size(), c.orphans);
        std::vector<std::string> declared;
        for (const auto& r : resumes) {
            EXPECT_EQ(r.json["resume"]["checkpoints"], nlohmann::json::array());
            declared.push_back(r.json["resume"]["previous_session_id"]);
        }
        if (c.most_in_flight == 1) {
            EXPECT_EQ(declared, orphans);  // in list order
        }
        std::sort(declared.begin(), declared.end());
        auto expected = orphans;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(declared, expected);
        EXPECT_TRUE(history().empty());
    }
}

TEST_F(RecoveryTest, OneRefusedOfEightKeepsOnlyThatSessionInTheHistory) {
    std::vector<std::string> orphans;
    for (int i = 1; i <= 8; ++i) orphans.push_back(fmt::format("o-{}", i));
    remember(orphans);
    gw.respond_with(resume_path, [](const testing::RecordedRequest& r) {
        return r.json["resume"]["previous_session_id"] == "o-5" ? Answer(500, "no") : Answer(200, "");
    });
    run_until("AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=restart orphan reconciliation rejected "
              "for previous session o-5 (500 Internal Server Error)\n");
    EXPECT_EQ(history(), std::vector<std::string>{"o-5"});
    EXPECT_EQ(gw.count(poll_path), 0u);
}

TEST_F(RecoveryTest, CurrentSessionAtTheHeadIsDroppedWithoutARequest) {
    remember({"s-1", "o-1"});
    run_until("AGENT_RESTART_RECONCILIATION sessions=1 recovered_completions=0 session_id=s-1");
    const auto resumes = gw.requests_to(resume_path);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].json["resume"]["previous_session_id"], "o-1");
    EXPECT_TRUE(history().empty());
}

TEST_F(RecoveryTest, FailedKeepaliveHeartbeatStopsTheReconciliation) {
    remember({"o-1"});
    gw.respond(resume_path, Answer(200, "").after(3s));
    gw.respond_sequence(heartbeat_path, {{200, ""}, {503, "busy"}, {200, ""}});
    run_until("AGENT_RESTART_RECONCILIATION_DEFERRED session_id=s-1 error=restart reconciliation heartbeat failed: "
              "Gateway heartbeat rejected (503 Service Unavailable)");
    EXPECT_EQ(history(), std::vector<std::string>{"o-1"});
    EXPECT_EQ(events.err_lines("AGENT_RESTART_RECONCILIATION sessions").size(), 0u);
}

// A connect-time recovery that waits long on the Gateway keeps the session alive with not-ready
// heartbeats, as restart reconciliation does.
TEST_F(RecoveryTest, NotReadyHeartbeatsGoOutWhileTheConnectRecoveryWaits) {
    using Time = std::chrono::steady_clock::time_point;
    std::mutex mutex;
    std::vector<std::pair<Time, bool>> beats;  // when, and whether it reported ready
    std::optional<Time> post;
    gw.respond_with(heartbeat_path, [&](const testing::RecordedRequest& r) {
        std::lock_guard lock(mutex);
        beats.emplace_back(std::chrono::steady_clock::now(), r.json["heartbeat"]["execution"]["ready"].get<bool>());
        return Answer(200, "");
    });
    gw.respond_with(completed_path, [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        post = std::chrono::steady_clock::now();
        return Answer(200, "").after(600ms);
    });
    store("s-1", "t-1");
    run_until("AGENT_COMPLETION_RECOVERY recovered=1 session_id=s-1");

    std::lock_guard lock(mutex);
    ASSERT_TRUE(post.has_value());
    const auto during = std::count_if(beats.begin(), beats.end(), [&](const auto& beat) {
        return beat.first > *post && beat.first < *post + 600ms;
    });
    const auto ready_during = std::count_if(beats.begin(), beats.end(), [&](const auto& beat) {
        return beat.second && beat.first > *post && beat.first < *post + 600ms;
    });
    // The keepalive period is 40 ms; a recovery without it sends none while the post waits.
    EXPECT_GE(during, 3) << events.err();
    EXPECT_EQ(ready_during, 0) << "no new work is offered before the stored outcomes are delivered";
}

TEST_F(RecoveryTest, AFailedKeepaliveDefersTheConnectRecoveryToTheNextSession) {
    std::mutex mutex;
    bool posting = false;
    bool refused = false;
    gw.respond_with(completed_path, [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        if (refused) return Answer(200, "");
        posting = true;
        return Answer(200, "").after(3s);
    });
    // The first heartbeat while the first post waits is refused.
    gw.respond_with(heartbeat_path, [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        if (!posting || refused) return Answer(200, "");
        refused = true;
        return Answer(503, "busy");
    });
    gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2")}});
    store("s-1", "t-1");
    run_until("AGENT_COMPLETION_RECOVERY recovered=1 session_id=s-2");
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_RECOVERY_DEFERRED"),
              std::vector<std::string>{"AGENT_COMPLETION_RECOVERY_DEFERRED session_id=s-1 error=completion recovery "
                                       "heartbeat failed: Gateway heartbeat rejected (503 Service Unavailable)"});
    EXPECT_FALSE(stored("t-1"));
}

TEST_F(RecoveryTest, FailedRecoveryIsRetriedOnTheTimerUntilItDelivers) {
    store("s-1", "t-1");
    gw.respond_sequence(completed_path, {{500, "later"}, {200, ""}});
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    run_until("AGENT_COMPLETION_RECOVERY recovered=1 session_id=s-1");
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_RECOVERY_DEFERRED"),
              std::vector<std::string>{"AGENT_COMPLETION_RECOVERY_DEFERRED session_id=s-1 error=pending completion "
                                       "handoff rejected (500 Internal Server Error): later"});
    EXPECT_EQ(gw.count(completed_path), 2u);
    EXPECT_FALSE(stored("t-1"));
    // The failed catch-up did not hold back new work.
    EXPECT_GE(gw.count(poll_path), 1u);
}

TEST_F(RecoveryTest, AGatewayRefusingEveryOutcomeIsNotSentTheJournalAgainForEachTaskThatEnds) {
    env.timing.recovery_interval = 1h;  // only a deferred handoff can start a pass
    constexpr int tasks = 4;            // the hard limit
    auto batch = nlohmann::json::array();
    for (int i = 0; i < tasks; ++i) batch.push_back(offer(fmt::format("t-{}", i), "agent.echo", {{"n", i}}));
    offer_once(batch);
    // Each worker's own post is refused at its own moment, so the workers end one by one.
    std::mutex mutex;
    std::map<std::string, int> posts;
    gw.respond_with(completed_path, [&](const testing::RecordedRequest& r) {
        const std::string task = r.json["completed"]["task_id"];
        std::lock_guard lock(mutex);
        const auto delay = ++posts[task] == 1 ? std::stoi(task.substr(2)) * 40ms : 0ms;
        return Answer(503, "busy").after(delay);
    });
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));

    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_COMPLETION_RECOVERY_DEFERRED ")) << events.err();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (events.err_lines("Agent task completion handoff deferred").size() < tasks &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events.err_lines("Agent task completion handoff deferred").size(), std::size_t{tasks}) << events.err();
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    // Each outcome went out once from its worker and at most once more from the one recovery
    // pass; a pass per ended worker would have sent the journal again each time.
    std::lock_guard lock(mutex);
    for (const auto& [task, count] : posts) {
        SCOPED_TRACE(task);
        EXPECT_LE(count, 2);
    }
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_RECOVERY_DEFERRED").size(), 1u);
    for (int i = 0; i < tasks; ++i) EXPECT_TRUE(stored(fmt::format("t-{}", i)));
}

TEST_F(RecoveryTest, OutcomeWhoseDeliveryFailedIsDeliveredOnceLater) {
    offer_once(nlohmann::json::array({offer("t-9", "agent.echo", {{"n", 9}})}));
    gw.respond_sequence(completed_path, {{500, "later"}, {200, ""}});
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    run_until("AGENT_COMPLETION_RECOVERY recovered=1 ");
    EXPECT_EQ(gw.count(completed_path), 2u);
    EXPECT_FALSE(stored("t-9"));
}

// The first completion is answered late, so the worker ends while the loop waits: the one place
// where a failed handoff can end the session. `first` comes with its own delay.
class LateHandoffTest : public RecoveryTest {
protected:
    void run_with_first_completion(Answer first) {
        gw.respond_sequence(completed_path, {std::move(first), {200, ""}});
        // Nothing else wakes the loop meanwhile, so the worker surely ends during a wait.
        env.timing.idle_wait = 10s;
        run_until_recovered(5000);
    }

    void run_until_recovered(std::uint64_t heartbeat_ms = 40) {
        offer_once(nlohmann::json::array({offer("t-9", "agent.echo", {{"n", 9}})}));
        gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
        gw.respond_sequence(connect_path, {{200, accepted("s-1", heartbeat_ms)}, {200, accepted("s-2", heartbeat_ms)}});
        run_until("AGENT_COMPLETION_RECOVERY recovered=1 ");
        EXPECT_FALSE(stored("t-9"));
    }
};

// The Gateway answered, so the channel works: the session holds and recovers the record at once.
TEST_F(LateHandoffTest, ARefusedHandoffKeepsTheSession) {
    run_with_first_completion(Answer(500, "later").after(300ms));
    EXPECT_EQ(events.err_lines("Agent task completion handoff deferred"),
              std::vector<std::string>{"Agent task completion handoff deferred: pending completion handoff rejected "
                                       "(500 Internal Server Error): later"});
    EXPECT_TRUE(events.err_lines("Agent task completion channel lost").empty()) << events.err();
    EXPECT_EQ(gw.count(connect_path), 1u);
}

// A recovery that waits long on the Gateway must not hold back the session's heartbeat.
TEST_F(LateHandoffTest, HeartbeatsGoOnWhileARecoveryWaitsOnTheGateway) {
    using Time = std::chrono::steady_clock::time_point;
    std::mutex mutex;
    std::vector<Time> beats;
    std::optional<Time> recovery_post;
    gw.respond_with(heartbeat_path, [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        beats.push_back(std::chrono::steady_clock::now());
        return Answer(200, "");
    });
    int posts = 0;
    gw.respond_with(completed_path, [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        if (++posts == 1) return Answer(500, "later").after(300ms);
        recovery_post = std::chrono::steady_clock::now();
        return Answer(200, "").after(600ms);
    });
    run_until_recovered();

    std::lock_guard lock(mutex);
    ASSERT_TRUE(recovery_post.has_value());
    const auto during = std::count_if(beats.begin(), beats.end(), [&](Time t) {
        return t > *recovery_post && t < *recovery_post + 600ms;
    });
    // The interval is 40 ms; a loop held by the recovery sends none.
    EXPECT_GE(during, 3) << events.err();
}

TEST_F(LateHandoffTest, AHandoffWithoutAnAnswerEndsTheSession) {
    run_with_first_completion(too_late(""));
    EXPECT_EQ(events.err_lines("Agent task completion channel lost").size(), 1u) << events.err();
    EXPECT_EQ(gw.count(connect_path), 2u);
}

TEST_F(RecoveryTest, ATaskStillRunningWhenItsSessionEndsIsDeclaredUnfinishedAndDeliversItself) {
    // t-a runs in s-1 until its mark appears; t-b of s-1 is stored and cannot be delivered
    // under s-1. A rejected heartbeat ends s-1 while t-a runs.
    const auto marks = root.make_subdir("marks");
    install_held_process(marks);
    store("s-1", "t-b");
    gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2")}});
    offer_once(nlohmann::json::array({offer("t-a", "process.exec", {{"command", "true"}})}));
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    gw.respond_with(completed_path, [](const testing::RecordedRequest& r) {
        const bool refused = r.json["session_id"] == "s-1" && r.json["completed"]["task_id"] == "t-b";
        return refused ? Answer(500, "not now") : Answer(200, "");
    });
    gw.respond_with(heartbeat_path, [this](const testing::RecordedRequest& r) {
        const bool end = r.json["session_id"] == "s-1" && gw.count(accepted_path) > 0;
        return end ? Answer(401, "session revoked") : Answer(200, "");
    });

    run_releasing("AGENT_COMPLETION_RECOVERY recovered=1 session_id=s-2", marks, "t-a", 3);

    EXPECT_EQ(events.err_lines("AGENT_SESSION_RECONNECT_WITH_INFLIGHT"),
              std::vector<std::string>{"AGENT_SESSION_RECONNECT_WITH_INFLIGHT running_workers=1"});
    // The declaration of s-1 names the running task too, as not completed, so it is not lost.
    const auto resumes = gw.requests_to(resume_path);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].json["resume"], nlohmann::json::parse(R"({
        "device_id": "dev-1", "previous_session_id": "s-1", "checkpoints": [
            {"task_id": "t-a", "idempotency_key": "k-t-a", "completed": false},
            {"task_id": "t-b", "idempotency_key": "k-t-b", "completed": true}]})"));
    std::map<std::string, std::string> delivered;  // task: session of the accepted post
    for (const auto& post : gw.requests_to(completed_path))
        if (post.json["completed"]["task_id"] != "t-b" || post.json["session_id"] != "s-1")
            delivered[post.json["completed"]["task_id"]] = post.json["session_id"];
    EXPECT_EQ(delivered, (std::map<std::string, std::string>{{"t-a", "s-1"}, {"t-b", "s-2"}}));
    EXPECT_FALSE(stored("t-a"));
    EXPECT_FALSE(stored("t-b"));
}

TEST_F(RecoveryTest, ALongHistoryIsRelievedOfSettledSessionsButNotOfOneWithATaskRunning) {
    // s-1 delivers t-1; s-2's t-2 runs until its mark appears; each session ends on a
    // rejected heartbeat once its task was accepted. At s-3 the history holds both, its limit.
    env.timing.session_history_relief = 2;
    const auto marks = root.make_subdir("marks");
    install_held_process(marks);
    gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2")}, {200, accepted("s-3")}});
    // Each session's task is offered until that session accepted it.
    gw.respond_with(poll_path, [this](const testing::RecordedRequest& r) {
        const auto accepted = gw.count(accepted_path);
        if (r.json["session_id"] == "s-1" && accepted == 0)
            return Answer(200, nlohmann::json::array({offer("t-1", "agent.echo", {{"n", 1}})}).dump());
        if (r.json["session_id"] == "s-2" && accepted == 1)
            return Answer(200, nlohmann::json::array({offer("t-2", "process.exec", {{"command", "x"}})}).dump());
        return Answer(200, "[]");
    });
    gw.respond_with(heartbeat_path, [this](const testing::RecordedRequest& r) {
        const bool end = (r.json["session_id"] == "s-1" && gw.count(completed_path) > 0) ||
                         (r.json["session_id"] == "s-2" && gw.count(accepted_path) > 1);
        return end ? Answer(401, "session revoked") : Answer(200, "");
    });

    run_releasing("AGENT_SESSION_HISTORY_RELIEVED sessions=1 kept=1 session_id=s-3", marks, "t-2", 2);

    // Only s-1 was declared, with nothing left to report; s-2 stays for its running task.
    const auto resumes = gw.requests_to(resume_path);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0].json["session_id"], "s-3");
    EXPECT_EQ(resumes[0].json["resume"]["previous_session_id"], "s-1");
    EXPECT_EQ(resumes[0].json["resume"]["checkpoints"], nlohmann::json::array());
    EXPECT_EQ(history(), std::vector<std::string>{"s-2"});
    EXPECT_EQ(completion_of("t-2")["status"], "succeeded");
}

TEST_F(RecoveryTest, ACrashedWorkerDoesNotStartRecoveryByItself) {
    // A worker that holds a task when the loop starts ends, once the agent works, by a crash or
    // by an error; meanwhile an outcome waits in the journal. Only the error says that a handoff
    // failed, so only it makes the loop recover at once.
    using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Case {
        const char* name;
        bool crash;
    };
    for (const auto& c : {Case{"a crashed worker", true}, Case{"a worker whose handoff failed", false}}) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        std::filesystem::remove_all(pending_root());

        asio::io_context io(2);
        auto strand = asio::make_strand(io);
        auto workers = std::make_shared<TaskWorkers>(strand);
        auto gate = std::make_shared<Gate>(strand, 1);
        workers->spawn([](std::shared_ptr<Gate> gate, bool crash) -> asio::awaitable<Status> {
            co_await gate->async_receive(asio::use_awaitable);
            if (crash) throw std::runtime_error("worker state lost");
            co_return fail("pending completion handoff rejected (500 Internal Server Error): later");
        }(gate, c.crash));
        env.workers = workers;
        Status outcome = fail("did not finish");
        RunRequest request;
        request.gateway_url = gw.origin();
        asio::co_spawn(strand, run_agent(request, env), [&](std::exception_ptr e, Status status) {
            outcome = e ? fail("crashed") : std::move(status);
            io.stop();
        });
        auto running = std::async(std::launch::async, [&io] {
            std::thread second([&io] { io.run(); });
            io.run();
            second.join();
        });

        // The catch-up found nothing; work has begun.
        EXPECT_TRUE(gw.wait_for_count(poll_path, 1)) << case_events.err();
        store("s-1", "t-1");
        gate->try_send(boost::system::error_code{});
        if (c.crash) {
            EXPECT_TRUE(case_events.wait_for("Agent task worker failed: worker state lost\n")) << case_events.err();
            // Many more passes of the loop, and still nothing recovered.
            EXPECT_TRUE(gw.wait_for_count(poll_path, gw.count(poll_path) + 5));
        } else {
            EXPECT_TRUE(gw.wait_for_count(completed_path, 1)) << case_events.err();
        }
        stop();
        EXPECT_EQ(running.wait_for(20s), std::future_status::ready);
        running.get();
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

        EXPECT_EQ(gw.count(completed_path), c.crash ? 0u : 1u);
        EXPECT_EQ(stored("t-1"), c.crash);
        EXPECT_EQ(case_events.err_lines("AGENT_COMPLETION_RECOVERY ").size(), c.crash ? 0u : 1u) << case_events.err();
        // The workers' channel must go before the io_context that serves it.
        env.workers.reset();
    }
}

TEST_F(RecoveryTest, AResultNoJournalFileCouldHoldIsDeliveredAsAFailureOfItsOwn) {
    // One level deeper than a journal file can hold, yet within what a component may answer.
    std::string result = "1";
    for (std::size_t i = 0; i < json::max_nesting_depth - 2; ++i) result = "[" + result + "]";
    auto manifest = testing::test_component_manifest("process");
    manifest["capabilities"] = {"process.execute"};
    manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
    std::filesystem::remove_all(components.root() / "process");
    components.install("process",
                       {{"respond", "raw"},
                        {"raw", R"({"api_version":{"major":1,"minor":0},"request_id":"{request_id}",)"
                                R"("payload":{"status":"executed","result":)" +
                                    result + "}}"}},
                       manifest);
    offer_once(nlohmann::json::array({offer("t-d", "process.exec", {{"command", "true"}})}));
    // The worker's own post is refused, so the stored file must load again for recovery.
    gw.respond_sequence(completed_path, {{503, "later"}, {200, ""}});
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    run_until("AGENT_COMPLETION_RECOVERY recovered=1 ");

    const auto posts = gw.requests_to(completed_path);
    ASSERT_EQ(posts.size(), 2u) << events.err();
    for (const auto& post : posts) {
        const auto& outcome = post.json["completed"]["outcome"];
        EXPECT_EQ(outcome["status"], "failed");
        EXPECT_EQ(outcome["error"]["code"], "task_outcome_too_large");
        EXPECT_EQ(outcome["error"]["retryable"], false);
    }
    EXPECT_FALSE(stored("t-d"));
}

class CancellationTest : public RecoveryTest {
protected:
    void SetUp() override {
        RecoveryTest::SetUp();
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute", "process.manage"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}},
                               {{"name", "cancel"}, {"tool", "process.cancel"}, {"capability", "process.manage"}}};
        std::filesystem::remove_all(components.root() / "process");
        const auto marks = root.make_subdir("marks");
        behaviour = {{"by_action",
                      {{"exec",
                        {{"wait_for_file", (marks / "{task_key}").string()},
                         {"respond", "error"},
                         {"error", {{"code", "cancelled"}, {"message", "ended on request"}, {"retryable", false}}}}},
                       {"cancel",
                        {{"touch_file", (marks / "{task_key}").string()},
                         {"request_file", (root / "cancel-request.json").string()}}}}}};
        components.install("process", behaviour, manifest);
    }
};

TEST_F(CancellationTest, CancelledTaskEndsThroughTheProcessComponentAsAFailedOutcome) {
    offer_once(nlohmann::json::array({offer("t-c", "process.exec", {{"command", "sleep 100"}})}));
    // The cancellation is asked for once the task was accepted.
    gw.respond_with(cancellations_path, [this](const testing::RecordedRequest&) {
        static std::atomic<int> asked{0};
        if (gw.count(accepted_path) > 0 && asked++ == 0) return Answer(200, R"(["t-c"])");
        return Answer(200, "[]");
    });
    auto running = start();
    EXPECT_TRUE(gw.wait_for_count(completed_path, 1)) << events.err();
    stop();
    EXPECT_TRUE(finish(running));

    auto outcome = completion_of("t-c");
    EXPECT_EQ(outcome["status"], "failed");
    EXPECT_EQ(outcome["error"]["code"], "cancelled");
    auto request = nlohmann::json::parse(testing::read_file(root / "cancel-request.json"));
    EXPECT_EQ(request["request_id"], "cancel:t-c");
    EXPECT_EQ(request["payload"]["action"], "cancel");
    EXPECT_EQ(request["payload"]["arguments"], nlohmann::json({{"task_key", "t-c"}}));
    EXPECT_EQ(events.err_lines("Agent process cancellation signal failed").size(), 0u) << events.err();
}

TEST_F(RecoveryTest, WithoutAProcessComponentEachCancellationIsLoggedAsFailed) {
    gw.respond_sequence(cancellations_path, {{200, R"(["t-x","t-y"])"}, {200, "[]"}});
    std::filesystem::remove_all(components.root() / "process");
    run_until("task_id=t-y:");
    const auto lines = events.err_lines("Agent process cancellation signal failed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Agent process cancellation signal failed task_id=t-x: read process component manifest: ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Agent process cancellation signal failed task_id=t-y: read process component manifest: ",
                             0),
              0u)
        << lines[1];
}

}  // namespace
}  // namespace quarvel::agent
