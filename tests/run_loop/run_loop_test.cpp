// The real run loop: connecting, serving a session, draining, and the task flow from offer
// to delivered outcome.
#include "run_loop_fixture.hpp"

namespace quarvel::agent {
namespace {

using namespace loop_testing;

TEST_F(RunLoopTest, OnceComesOnlineAndReturnsWithoutPollingForTasks) {
    auto running = start(once());
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    // The console starts beside the loop, so its line may come at any point, or not at all
    // when the loop returns first.
    std::vector<std::string> out_lines;
    for (const auto& line : events.out_lines())
        if (line.rfind("AGENT_LOCAL_OAUTH_READY ", 0) != 0) out_lines.push_back(line);
    EXPECT_EQ(out_lines, (std::vector<std::string>{
                             "AGENT_SECURITY_MODE mode=Trusted source=local-default",
                             "AGENT_ONLINE device_id=dev-1 session_id=s-1 security_mode=trusted max_inflight=4 "
                             "admission_limit=4 process_concurrency=2"}));
    // Even a single pass catches up: the restart is reconciled between a not-ready and a
    // ready heartbeat.
    EXPECT_EQ(events.err(), "AGENT_CAPACITY_INIT adaptive=false hard_limit=4 admission_limit=4 "
                            "process_concurrency=2 reason=disabled\n"
                            "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=false running_tasks=0 queued_tasks=0\n"
                            "AGENT_RESTART_RECONCILIATION sessions=0 recovered_completions=0 session_id=s-1\n"
                            "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=true running_tasks=0 queued_tasks=0\n");
    EXPECT_EQ(gw.count(poll_path), 0u);
    EXPECT_EQ(gw.count(cancellations_path), 0u);
    const auto beats = gw.requests_to(heartbeat_path);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].json["heartbeat"]["execution"]["ready"], false);
    EXPECT_EQ(beats[1].json["heartbeat"]["execution"]["ready"], true);
}

TEST_F(RunLoopTest, NotApprovedIsRetriedAtItsPaceWithoutLinesOrBackoff) {
    gw.respond(connect_path, {401, "device has not been approved"});
    auto running = start();
    EXPECT_TRUE(gw.wait_for_count(connect_path, 4));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(events.err_lines("AGENT_RECONNECT_BACKOFF").size(), 0u);
    EXPECT_EQ(events.err_lines("AGENT_CAPACITY_INIT").size(), 1u);
    EXPECT_EQ(events.err_lines().size(), 1u) << events.err();
    EXPECT_EQ(events.out_lines("AGENT_ONLINE").size(), 0u);
}

TEST_F(RunLoopTest, FailedChallengesBackOffWithGrowingDrawnDelays) {
    gw.respond(challenge_path, {500, "down"});
    auto running = start();
    EXPECT_TRUE(events.wait_for("attempt=4 "));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(gw.count(connect_path), 0u);

    auto failures = events.err_lines("Gateway challenge rejected");
    ASSERT_GE(failures.size(), 4u);
    EXPECT_EQ(failures[0], "Gateway challenge rejected (500 Internal Server Error)");
    const std::regex backoff(R"(AGENT_RECONNECT_BACKOFF attempt=(\d+) delay_ms=(\d+))");
    auto lines = events.err_lines("AGENT_RECONNECT_BACKOFF");
    ASSERT_GE(lines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, backoff));
        EXPECT_EQ(std::stoul(m[1]), i + 1);
        const auto capped = std::min<unsigned long>(40ul << i, 400);
        EXPECT_GE(std::stoul(m[2]), capped / 2);
        EXPECT_LE(std::stoul(m[2]), capped);
    }
}

TEST_F(RunLoopTest, RejectedHeartbeatEndsTheSessionAndTheAgentReconnects) {
    gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2")}});
    // The first two heartbeats surround the start-up catch-up; the third is the first tick.
    gw.respond_sequence(heartbeat_path, {{200, ""}, {200, ""}, {503, "busy"}, {200, ""}});
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-2", false));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(events.err_lines("Agent heartbeat rejected"),
              std::vector<std::string>{
                  "Agent heartbeat rejected; ending session: Gateway heartbeat rejected (503 Service Unavailable)"});
    EXPECT_EQ(events.err_lines("AGENT_RECONNECT_BACKOFF attempt=1 ").size(), 1u);
}

TEST_F(RunLoopTest, TwoCancellationPollFailuresKeepTheSessionAndTheThirdEndsIt) {
    gw.respond_sequence(connect_path, {{200, accepted("s-1", 60000)}, {200, accepted("s-2", 60000)}});
    gw.respond_sequence(cancellations_path, {too_late(), too_late(), too_late(), {200, "[]"}});
    auto running = start();
    EXPECT_TRUE(events.wait_for("session_id=s-2", false));
    stop();
    EXPECT_TRUE(finish(running));
    auto lines = events.err_lines("AGENT_CANCELLATION_TRANSPORT_UNSTABLE");
    ASSERT_EQ(lines.size(), 3u) << events.err();
    const std::vector<std::string> expected_tail = {"failures=1 retain_session=true", "failures=2 retain_session=true",
                                                    "failures=3 retain_session=false"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind("AGENT_CANCELLATION_TRANSPORT_UNSTABLE error=poll Gateway cancellations: "
                                 "transport_kind=timeout failures=",
                                 0),
                  0u);
        EXPECT_EQ(lines[i].substr(lines[i].size() - expected_tail[i].size()), expected_tail[i]);
    }
    // While the streak lasted no task batch was asked for: the first session never polled.
    const auto polls = gw.requests_to(poll_path);
    for (const auto& poll : polls) EXPECT_EQ(poll.json["session_id"], "s-2");
}

// At the Gateway's interval the heartbeat could be a day away; the one that ends the streak
// comes once the retained-failure pause has passed.
TEST_F(RunLoopTest, TaskPollTransportFailureStopsTaskPollsUntilAHeartbeatSucceeds) {
    gw.respond(connect_path, {200, accepted("s-1", 86400000)});
    gw.respond_sequence(poll_path, {too_late(), {200, "[]"}});
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_HEARTBEAT_RECOVERED prior_transport_failures=1 session_id=s-1"));
    EXPECT_TRUE(gw.wait_for_count(poll_path, 3));
    stop();
    EXPECT_TRUE(finish(running));
    auto unstable = events.err_lines("AGENT_TASK_POLL_TRANSPORT_UNSTABLE");
    ASSERT_EQ(unstable.size(), 1u);
    EXPECT_NE(unstable[0].find("failures=1 retain_session=true"), std::string::npos);

    // Between the failed poll and the recovering heartbeat, only cancellations were polled,
    // and the heartbeat of that tick reported not ready.
    const auto log = gw.requests();
    std::size_t failed_poll = 0, recovered_beat = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == poll_path && failed_poll == 0) failed_poll = i + 1;
        if (log[i].path == heartbeat_path && failed_poll != 0 && recovered_beat == 0) recovered_beat = i + 1;
    }
    ASSERT_NE(recovered_beat, 0u);
    for (std::size_t i = failed_poll; i + 1 < recovered_beat; ++i) EXPECT_NE(log[i].path, poll_path);
    EXPECT_EQ(log[recovered_beat - 1].json["heartbeat"]["execution"]["ready"], false);
}

TEST_F(RunLoopTest, RejectedPollsEndTheSession) {
    struct Case {
        const char* name;
        const char* path;
        Answer answer;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"cancellations", cancellations_path, {403, "no"},
         "Agent cancellation channel rejected: Gateway cancellation poll rejected (403 Forbidden)"},
        {"tasks", poll_path, {200, "{}"}, "Agent task poll rejected; ending session: decode Gateway task batch: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2")}});
        gw.respond_sequence(c.path, {c.answer, {200, "[]"}});
        shutdown->store(false);
        auto running = start();
        EXPECT_TRUE(case_events.wait_for("session_id=s-2", false));
        stop();
        EXPECT_TRUE(finish(running));
        auto lines = case_events.err_lines(c.line.substr(0, 20));
        ASSERT_EQ(lines.size(), 1u) << case_events.err();
        EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
    }
}

TEST_F(RunLoopTest, ShutdownDrainsRunningWorkersWhileCancellationPollsGoOn) {
    // A worker holding a task when the loop starts, on the loop's runtime; it ends when the
    // test opens its gate.
    using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    gw.respond(connect_path, {200, accepted("s-1", 20)});

    std::atomic<bool> worker_started{false};
    auto running = std::async(std::launch::async, [&] {
        asio::io_context io(2);
        auto strand = asio::make_strand(io);
        auto workers = std::make_shared<TaskWorkers>(strand);
        auto gate = std::make_shared<Release>(strand, 1);
        workers->spawn([](std::shared_ptr<Release> gate, std::atomic<bool>& started) -> asio::awaitable<Status> {
            started = true;
            co_await gate->async_receive(asio::use_awaitable);
            co_return Status{};
        }(gate, worker_started));
        env.workers = workers;
        Status outcome = fail("did not finish");
        RunRequest request;
        request.gateway_url = gw.origin();
        asio::co_spawn(strand, run_agent(request, std::move(env)), [&](std::exception_ptr e, Status status) {
            outcome = e ? fail("crashed") : std::move(status);
            io.stop();
        });
        std::thread opener([&] {
            // Let the drain go on for a while, then end the worker.
            EXPECT_TRUE(events.wait_for("AGENT_DRAINING"));
            const auto cancellations_at_drain = gw.count(cancellations_path);
            EXPECT_TRUE(gw.wait_for_count(cancellations_path, cancellations_at_drain + 3));
            gate->try_send(boost::system::error_code{});
        });
        std::thread second([&io] { io.run(); });
        io.run();
        second.join();
        opener.join();
        return outcome;
    });

    EXPECT_TRUE(events.wait_for("AGENT_ONLINE", false));
    EXPECT_TRUE(gw.wait_for_count(poll_path, 1));
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    EXPECT_TRUE(worker_started);

    const auto err = events.err();
    const auto draining = err.find("AGENT_DRAINING session_id=s-1 running_tasks=0 queued_tasks=0\n");
    const auto drained = err.find("AGENT_DRAINED session_id=s-1\n");
    ASSERT_NE(draining, std::string::npos) << err;
    ASSERT_NE(drained, std::string::npos) << err;
    EXPECT_LT(draining, drained);

    // After the drain began: no task poll, cancellation polls, and every heartbeat not ready.
    // The not-ready heartbeats of the catch-up come before the first poll.
    const auto log = gw.requests();
    std::size_t first_poll = 0;
    while (first_poll < log.size() && log[first_poll].path != poll_path) ++first_poll;
    std::size_t drain_beat = log.size();
    for (std::size_t i = first_poll; i < log.size(); ++i)
        if (log[i].path == heartbeat_path && log[i].json["heartbeat"]["execution"]["ready"] == false) {
            drain_beat = i;
            break;
        }
    ASSERT_LT(drain_beat, log.size());
    std::size_t cancellations_after = 0;
    for (std::size_t i = drain_beat; i < log.size(); ++i) {
        EXPECT_NE(log[i].path, poll_path);
        if (log[i].path == heartbeat_path) {
            EXPECT_EQ(log[i].json["heartbeat"]["execution"]["ready"], false);
        }
        if (log[i].path == cancellations_path) ++cancellations_after;
    }
    EXPECT_GE(cancellations_after, 3u);
    EXPECT_EQ(log.back().path, heartbeat_path);
}

TEST_F(RunLoopTest, SessionSecurityModeIsAppliedOrEndsTheRun) {
    gw.respond(connect_path, {200, accepted("s-1", 40, "GUARDED")});
    auto running = start(once());
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(events.out_lines("AGENT_SECURITY_MODE"),
              (std::vector<std::string>{"AGENT_SECURITY_MODE mode=Trusted source=local-default",
                                        "AGENT_SECURITY_MODE mode=Guarded source=device-control-plane"}));
    // The line shows the text the Gateway sent.
    EXPECT_NE(events.out_lines("AGENT_ONLINE").at(0).find(" security_mode=GUARDED "), std::string::npos);
}

TEST_F(RunLoopTest, UnknownSessionSecurityModeEndsTheRun) {
    gw.respond(connect_path, {200, accepted("s-1", 40, "Paranoid")});
    auto running = start();
    auto outcome = finish(running);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "invalid security mode paranoid; expected trusted, guarded, or locked");
    EXPECT_EQ(events.out_lines("AGENT_ONLINE").size(), 0u);
}

TEST(TransportStreak, KeepsAtMostTwoFailuresWithinTheWindow) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    struct Case {
        const char* name;
        std::vector<Millis> failures_at;  // after t0
        std::vector<bool> retained;
    };
    const std::vector<Case> cases = {
        {"two quick ones kept, the third not", {0ms, 100ms, 200ms}, {true, true, false}},
        {"second after the window", {0ms, 8000ms}, {true, false}},
        {"second just inside the window", {0ms, 7999ms}, {true, true}},
        {"window counts from the first failure", {0ms, 5000ms, 9000ms}, {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportStreak streak;
        for (std::size_t i = 0; i < c.failures_at.size(); ++i)
            EXPECT_EQ(streak.record_failure(t0 + c.failures_at[i], 8000ms), c.retained[i]) << i;
        EXPECT_EQ(streak.count(), c.failures_at.size());
        streak.clear();
        EXPECT_FALSE(streak.active());
        EXPECT_TRUE(streak.record_failure(t0 + 60000ms, 8000ms));
    }
    TransportStreak saturating;
    for (int i = 0; i < 300; ++i) saturating.record_failure(t0, 8000ms);
    EXPECT_EQ(saturating.count(), 255);
}

}  // namespace
}  // namespace quarvel::agent

namespace quarvel::agent {
namespace {

using namespace loop_testing;

TEST_F(TaskFlowTest, EchoTaskIsAcceptedRunStoredThenPostedAndRemoved) {
    offer_once(nlohmann::json::array({offer("t-1", "agent.echo", {{"say", "hi"}})}));
    bool journal_present_at_post = false;
    gw.respond_with(completed_path, [&](const testing::RecordedRequest&) {
        journal_present_at_post = std::filesystem::exists(journal(state, "t-1"));
        return Answer(200, "");
    });
    run_until_completions(1);

    EXPECT_TRUE(journal_present_at_post);
    EXPECT_FALSE(std::filesystem::exists(journal(state, "t-1")));
    EXPECT_EQ(gw.requests_to(accepted_path).at(0).json["accepted"], nlohmann::json({{"task_id", "t-1"}}));
    EXPECT_EQ(completion_of("t-1"), nlohmann::json::parse(R"({"status":"succeeded","result":{"echo":{"say":"hi"}}})"));
    const auto post = gw.requests_to(completed_path).at(0).json;
    EXPECT_EQ(post["session_id"], "s-1");
    EXPECT_EQ(post["session_token"], "tok-s-1");
    EXPECT_NE(testing::read_file(state / "accepted-sessions.json").find("\"s-1\""), std::string::npos);
}

TEST_F(TaskFlowTest, ComponentTaskSendsOneExecuteRequestKeyedByTheTask) {
    behaviour = {{"request_file", (root / "request.json").string()}, {"result", {{"exit_code", 0}}}};
    components.set_behaviour("process", behaviour);
    offer_once(nlohmann::json::array({offer("t-2", "process.exec", {{"command", "true"}, {"_task_key", "forged"}})}));
    run_until_completions(1);

    auto request = nlohmann::json::parse(testing::read_file(root / "request.json"));
    EXPECT_EQ(request["request_id"], "component:t-2");
    EXPECT_EQ(request["payload"]["arguments"]["_task_key"], "t-2");
    EXPECT_EQ(request["payload"]["arguments"]["command"], "true");
    EXPECT_EQ(completion_of("t-2"), nlohmann::json::parse(R"({"status":"succeeded","result":{"exit_code":0}})"));
}

TEST_F(TaskFlowTest, EveryFailureOfATaskBecomesItsFailedOutcome) {
    struct Case {
        const char* name;
        nlohmann::json behaviour;
        nlohmann::json offer;
        nlohmann::json error;  // the failed outcome's error
    };
    const std::vector<Case> cases = {
        {"component error kept as sent",
         {{"respond", "error"}, {"error", {{"code", "busy"}, {"message", "try later"}, {"retryable", true}}}},
         offer("t-e", "process.exec", {{"command", "true"}}),
         {{"code", "busy"}, {"message", "try later"}, {"retryable", true}}},
        {"wrong response kind", {{"respond", "health"}}, offer("t-h", "process.exec", {{"command", "true"}}),
         {{"code", "component_protocol_error"}}},
        {"deadline passed", nlohmann::json::object(), offer("t-d", "process.exec", {{"command", "true"}}, 1),
         {{"code", "task_deadline_exceeded"}, {"message", "task deadline elapsed before execution"},
          {"retryable", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.clear_log();
        components.set_behaviour("process", c.behaviour);
        offer_once(nlohmann::json::array({c.offer}));
        shutdown->store(false);
        run_until_completions(1);
        auto outcome = completion_of(c.offer["task_id"]);
        EXPECT_EQ(outcome["status"], "failed") << outcome;
        for (const auto& [key, value] : c.error.items()) EXPECT_EQ(outcome["error"][key], value) << key;
    }
}

TEST_F(TaskFlowTest, BlockedCommandIsRejectedAndNeverStarted) {
    behaviour = {{"request_file", (root / "request.json").string()}};
    components.set_behaviour("process", behaviour);
    offer_once(nlohmann::json::array({offer("t-b", "process.exec", {{"command", "sudo reboot"}})}));
    auto running = start();
    EXPECT_TRUE(gw.wait_for_count("/v3/device/tasks/rejected", 1));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(gw.count(accepted_path), 0u);
    EXPECT_EQ(gw.count(completed_path), 0u);
    EXPECT_FALSE(std::filesystem::exists(root / "request.json"));
    EXPECT_EQ(gw.requests_to("/v3/device/tasks/rejected").at(0).json["rejected"]["task_id"], "t-b");
}

TEST_F(TaskFlowTest, RefusedCompletionIsReconciledThenRemovedOrQuarantined) {
    struct Case {
        const char* name;
        nlohmann::json receipt;
        bool quarantined;
    };
    const std::vector<Case> cases = {
        {"matching receipt", nlohmann::json::parse(R"({"status":"succeeded","result":{"echo":{"n":1}}})"), false},
        {"1.0 is not 1", nlohmann::json::parse(R"({"status":"succeeded","result":{"echo":{"n":1.0}}})"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        const std::string task_id = std::string("t-r-") + (c.quarantined ? "q" : "m");
        offer_once(nlohmann::json::array({offer(task_id, "agent.echo", {{"n", 1}})}));
        gw.respond(completed_path, {409, "already recorded"});
        gw.respond(reconcile_path, Answer::json(200, {{"terminal", true}, {"receipt", c.receipt}}));
        shutdown->store(false);
        auto running = start();
        EXPECT_TRUE(gw.wait_for_count(reconcile_path, 1));
        // Draining waits for the worker, so its handoff has finished when the run returns.
        stop();
        EXPECT_TRUE(finish(running));
        EXPECT_EQ(case_events.err_lines("AGENT_COMPLETION_RECONCILIATION_CONFLICT").size(), c.quarantined ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(journal(state, task_id)));
        EXPECT_EQ(std::filesystem::exists(state / "completion-quarantine" / journal(state, task_id).filename()),
                  c.quarantined);
    }
}

TEST_F(TaskFlowTest, ProcessSlotsLimitConcurrencyAndHeartbeatsCountTheWaiting) {
    components.set_behaviour("process", {{"delay_ms", 600}});
    gw.respond(connect_path, {200, accepted("s-1", 100)});
    offer_once(nlohmann::json::array({offer("p-1", "process.exec", {{"command", "true"}}),
                                      offer("p-2", "process.exec", {{"command", "true"}}),
                                      offer("p-3", "process.exec", {{"command", "true"}})}));
    run_until_completions(3);
    EXPECT_NE(events.err().find("running_tasks=2 queued_tasks=1\n"), std::string::npos) << events.err();
    EXPECT_EQ(events.err().find("running_tasks=3"), std::string::npos);
}

TEST_F(TaskFlowTest, TwoWritesToOnePathNeverOverlapEvenWhileOneIsBeingDelivered) {
    auto manifest = testing::test_component_manifest("filesystem");
    manifest["capabilities"] = {"fs.write"};
    manifest["actions"] = {
        {{"name", "write"}, {"tool", "fs.write"}, {"capability", "fs.write"}, {"scope_argument", "path"}}};
    components.install("filesystem", nlohmann::json::object(), manifest);
    const auto work = root.make_subdir("work");
    env.settings.write_roots = work.string();
    testing::write_file(work / "a.txt", "");  // the fence resolves existing targets only
    const nlohmann::json arguments{{"path", (work / "a.txt").string()}, {"content", "x"}};
    offer_once(nlohmann::json::array({offer("w-1", "fs.write", arguments), offer("w-2", "fs.write", arguments)}));

    // The first completion is answered late; the second task may not even start before.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> received;
    std::optional<std::chrono::steady_clock::time_point> first_answered;
    gw.respond_with(completed_path, [&](const testing::RecordedRequest& request) {
        std::lock_guard lock(mutex);
        received.emplace_back(request.json["completed"]["task_id"], std::chrono::steady_clock::now());
        if (received.size() == 1) {
            first_answered = std::chrono::steady_clock::now() + 300ms;
            return Answer(200, "").after(300ms);
        }
        return Answer(200, "");
    });
    run_until_completions(2);
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].first, received[1].first);
    EXPECT_GE(received[1].second, *first_answered);
}

}  // namespace
}  // namespace quarvel::agent

namespace quarvel::agent {
namespace {

using namespace loop_testing;

// The requests of the log between the first request to `from` and the last one to `to`.
std::size_t count_between(const std::vector<testing::RecordedRequest>& log, const char* path, const char* from,
                          const char* to) {
    std::size_t first = log.size(), last = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == from && first == log.size()) first = i;
        if (log[i].path == to) last = i;
    }
    std::size_t n = 0;
    for (std::size_t i = first; i < last; ++i) n += log[i].path == path ? 1 : 0;
    return n;
}

TEST_F(RunLoopTest, HeartbeatIntervalOfTheGatewayIsKeptWithinItsBounds) {
    struct Case {
        const char* name;
        std::uint64_t interval_ms;
        bool ticks;  // whether tick heartbeats come while 30 polls go by
    };
    const std::vector<Case> cases = {
        {"2^63-1 ms would overflow the first tick into the past", 0x7fffffffffffffffull, false},
        {"2^64-1 ms would wrap below the floor", 0xffffffffffffffffull, false},
        {"2^58 ms would make a zero period", 1ull << 58, false},
        {"0 ms is raised to the floor", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        gw.respond(connect_path, {200, accepted("s-1", c.interval_ms)});
        auto running = start();
        EXPECT_TRUE(gw.wait_for_count(poll_path, 30));
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        // The last two heartbeats are those of the drain.
        const auto beats = heartbeats_after_first_poll();
        ASSERT_GE(beats.size(), 2u) << case_events.err();
        const auto ticks = beats.size() - 2;
        if (c.ticks) {
            EXPECT_GE(ticks, 2u);
        } else {
            EXPECT_EQ(ticks, 0u);
        }
        EXPECT_EQ(case_events.err_lines("AGENT_DRAINED session_id=s-1").size(), 1u) << case_events.err();
    }
}

TEST_F(TaskFlowTest, TicksKeepTheirPaceWhileEveryPollBringsATask) {
    // With room for 64 workers and echo tasks that end at once, the loop never waits: every
    // poll brings a task and the next poll follows at once.
    env.settings.max_inflight = 64;
    env.settings.process_concurrency = 8;
    gw.respond(connect_path, {200, accepted("s-1", 10)});
    // A stored outcome the Gateway refuses at connect: only a recovery tick delivers it.
    store_outcome(state, "s-1", "t-old");
    std::atomic<int> old_posts{0};
    gw.respond_with(completed_path, [&](const testing::RecordedRequest& r) {
        if (r.json["completed"]["task_id"] == "t-old" && old_posts++ == 0) return Answer(500, "later");
        return Answer(200, "");
    });
    gw.respond(reconcile_path, Answer::json(200, {{"terminal", false}}));
    constexpr int stream = 200;
    std::atomic<int> offered{0};
    gw.respond_with(poll_path, [&](const testing::RecordedRequest&) {
        const int n = offered++;
        if (n >= stream) return Answer(200, "[]");
        return Answer(200, nlohmann::json::array({offer(fmt::format("t-{}", n), "agent.echo", {{"n", n}})}).dump());
    });
    auto running = start();
    EXPECT_TRUE(gw.wait_for_count(accepted_path, stream)) << events.err();
    stop();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    const auto log = gw.requests();
    // Heartbeat ticks went on during the stream...
    EXPECT_GE(count_between(log, heartbeat_path, accepted_path, accepted_path), 3u) << events.err();
    // ...and so did the recovery retry: the refused outcome was delivered before the stream ended.
    std::size_t old_delivered = log.size(), last_accepted = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].path == completed_path && log[i].json["completed"]["task_id"] == "t-old") old_delivered = i;
        if (log[i].path == accepted_path) last_accepted = i;
    }
    EXPECT_LT(old_delivered, last_accepted);
    // (It may also have found outcomes of stream tasks whose own delivery was under way.)
    EXPECT_EQ(events.err_lines("AGENT_COMPLETION_RECOVERY recovered=").size(), 1u) << events.err();
}

TEST_F(RunLoopTest, TickHeartbeatTransportFailuresKeepTheSessionTwiceThenEndIt) {
    gw.respond_sequence(connect_path, {{200, accepted("s-1", 40)}, {200, accepted("s-2", 60000)}});
    // The first two heartbeats surround the catch-up; then three ticks go unanswered in time.
    gw.respond_sequence(heartbeat_path, {{200, ""}, {200, ""}, too_late(""), too_late(""), too_late(""), {200, ""}});
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-2", false));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(events.err_lines("AGENT_HEARTBEAT_TRANSPORT_UNSTABLE"),
              (std::vector<std::string>{
                  "AGENT_HEARTBEAT_TRANSPORT_UNSTABLE kind=timeout failures=1 retain_session=true session_id=s-1",
                  "AGENT_HEARTBEAT_TRANSPORT_UNSTABLE kind=timeout failures=2 retain_session=true session_id=s-1",
                  "AGENT_HEARTBEAT_TRANSPORT_UNSTABLE kind=timeout failures=3 retain_session=false session_id=s-1"}));
    EXPECT_EQ(events.err_lines("AGENT_RECONNECT_BACKOFF attempt=1 ").size(), 1u) << events.err();
    EXPECT_EQ(events.err_lines("AGENT_HEARTBEAT_RECOVERED").size(), 0u);
}

TEST_F(RunLoopTest, FailedDrainHeartbeatsStopTheRunOrStillDrain) {
    struct Case {
        const char* name;
        std::vector<Answer> heartbeats;  // after the two of the catch-up
        std::vector<std::string> lines;  // from the drain on
    };
    const std::vector<Case> cases = {
        {"drain heartbeat refused: the run stops undrained",
         {{503, "busy"}},
         {"AGENT_DRAINING session_id=s-1 running_tasks=0 queued_tasks=0",
          "Agent drain heartbeat failed: Gateway heartbeat rejected (503 Service Unavailable)"}},
        {"final heartbeat refused: drained all the same",
         {{200, ""}, {503, "busy"}},
         {"AGENT_DRAINING session_id=s-1 running_tasks=0 queued_tasks=0",
          "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=false running_tasks=0 queued_tasks=0",
          "Agent final drain heartbeat failed: Gateway heartbeat rejected (503 Service Unavailable)",
          "AGENT_DRAINED session_id=s-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        reset_last_execution_heartbeat_state();
        gw.respond(connect_path, {200, accepted("s-1", 60000)});
        std::vector<Answer> beats{{200, ""}, {200, ""}};
        beats.insert(beats.end(), c.heartbeats.begin(), c.heartbeats.end());
        gw.respond_sequence(heartbeat_path, beats);
        auto running = start();
        EXPECT_TRUE(gw.wait_for_count(poll_path, 1));
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        auto lines = case_events.err_lines();
        const auto draining = std::find_if(lines.begin(), lines.end(),
                                           [](const std::string& l) { return l.rfind("AGENT_DRAINING", 0) == 0; });
        EXPECT_EQ(std::vector<std::string>(draining, lines.end()), c.lines) << case_events.err();
        EXPECT_EQ(gw.count(connect_path), 1u);
    }
}

TEST_F(RunLoopTest, CapacityFollowsTheMachineAtHeartbeatTicksButNotWhileDraining) {
    const auto loadavg = root / "loadavg";
    const auto meminfo = root / "meminfo";
    testing::write_file(loadavg, "0.20 0.10 0.05 1/100 42\n");
    testing::write_file(meminfo, "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
    env.load_source.loadavg = loadavg;
    env.load_source.meminfo = meminfo;
    env.load_source.processors = [] { return std::optional<std::uint64_t>(2); };
    env.settings.adaptive_capacity = true;
    env.settings.max_inflight = 16;
    gw.respond(connect_path, {200, accepted("s-1", 20)});

    std::function<void()> release;
    auto running = start_holding_a_worker(release);
    EXPECT_TRUE(events.wait_for("current=16 "));
    stop();
    EXPECT_TRUE(events.wait_for("AGENT_DRAINING"));
    // The machine is now under critical pressure; ticks while draining must not act on it.
    testing::write_file(loadavg, "8.00 8.00 8.00 1/100 42\n");
    EXPECT_TRUE(gw.wait_for_count(heartbeat_path, gw.count(heartbeat_path) + 3));
    release();
    auto outcome = finish(running);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());

    EXPECT_EQ(events.err_lines("AGENT_CAPACITY_INIT"),
              std::vector<std::string>{"AGENT_CAPACITY_INIT adaptive=true hard_limit=16 admission_limit=10 "
                                       "process_concurrency=2 cpu_count=2 load_ratio=0.100 mem_available_ratio=0.500"});
    const std::string tail = "hard_limit=16 running=0 queued=0 reason=scale_up cpu_count=2 load_ratio=0.100 "
                             "mem_available_ratio=0.500";
    EXPECT_EQ(events.err_lines("AGENT_CAPACITY_ADJUST"),
              (std::vector<std::string>{"AGENT_CAPACITY_ADJUST previous=10 current=12 " + tail,
                                        "AGENT_CAPACITY_ADJUST previous=12 current=14 " + tail,
                                        "AGENT_CAPACITY_ADJUST previous=14 current=16 " + tail}));
}

TEST_F(RunLoopTest, WriteWorkspacesLineOnlyWithRootsOutsideLockedMode) {
    const auto first = root.make_subdir("ws-a");
    const auto second = root.make_subdir("ws-b");
    struct Case {
        const char* name;
        const char* mode;
        std::optional<std::string> roots;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"two roots, trusted", "trusted", first.string() + ":" + second.string(),
         {"AGENT_WRITE_WORKSPACES_ENABLED count=2"}},
        {"one root named twice, guarded", "guarded", first.string() + ":" + first.string(),
         {"AGENT_WRITE_WORKSPACES_ENABLED count=1"}},
        {"roots, locked", "locked", first.string() + ":" + second.string(), {}},
        {"no roots", "trusted", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        env.settings.security_mode = c.mode;
        env.settings.write_roots = c.roots;
        auto running = start(once());
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        EXPECT_EQ(case_events.out_lines("AGENT_WRITE_WORKSPACES_ENABLED"), c.lines);
    }
}

TEST_F(RunLoopTest, WorkersEndingBetweenSessionsAreReportedByHowTheyEnded) {
    // The first connection fails, so the workers end before any session begins.
    gw.respond_sequence(challenge_path, {{500, "down"}, {200, R"({"nonce":"n-1"})"}});
    auto running = start({}, [](TaskWorkers& workers, const asio::any_io_executor&) {
        workers.spawn([]() -> asio::awaitable<Status> {
            throw std::runtime_error("worker blew up");
            co_return Status{};
        }());
        workers.spawn([]() -> asio::awaitable<Status> { co_return fail("outcome stored, delivery refused"); }());
        workers.spawn([]() -> asio::awaitable<Status> { co_return Status{}; }());
    });
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE", false));
    stop();
    EXPECT_TRUE(finish(running));
    EXPECT_EQ(events.err_lines("Agent task worker failed"),
              std::vector<std::string>{"Agent task worker failed: worker blew up"});
    EXPECT_EQ(events.err_lines("Agent background task handoff deferred"),
              std::vector<std::string>{"Agent background task handoff deferred: outcome stored, delivery refused"});
    EXPECT_EQ(events.err_lines("Agent task completion").size(), 0u) << events.err();
}

TEST_F(RunLoopTest, OnlyASessionOfAMinuteOrMoreStartsTheBackoffAfresh) {
    struct Case {
        const char* name;
        Millis lasted;
        const char* backoff_after;  // the backoff line once the session ended
    };
    const std::vector<Case> cases = {
        {"59 s: the attempts keep counting", 59000ms, "AGENT_RECONNECT_BACKOFF attempt=2 "},
        {"61 s: the counter starts again", 61000ms, "AGENT_RECONNECT_BACKOFF attempt=1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedEvents case_events;
        gw.clear_log();
        shutdown->store(false);
        auto clock = std::make_shared<quarvel::testing::ManualClock>();
        env.clock = clock;
        // One failed attempt first, so the counter has something to keep or drop.
        gw.respond_sequence(challenge_path, {{500, "down"}, {200, R"({"nonce":"n-1"})"}});
        gw.respond_sequence(connect_path, {{200, accepted("s-1")}, {200, accepted("s-2", 60000)}});
        // The first tick heartbeat of s-1 comes once the session has "lasted" its time, and ends it.
        std::atomic<int> beats{0};
        gw.respond_with(heartbeat_path, [&](const testing::RecordedRequest& r) {
            if (r.json["session_id"] == "s-1" && ++beats == 3) {
                clock->advance(c.lasted);
                return Answer(401, "session expired");
            }
            return Answer(200, "");
        });
        auto running = start();
        EXPECT_TRUE(case_events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-2", false));
        stop();
        EXPECT_TRUE(finish(running));
        const auto backoffs = case_events.err_lines("AGENT_RECONNECT_BACKOFF");
        ASSERT_EQ(backoffs.size(), 2u) << case_events.err();
        EXPECT_EQ(backoffs[0].rfind("AGENT_RECONNECT_BACKOFF attempt=1 ", 0), 0u);
        EXPECT_EQ(backoffs[1].rfind(c.backoff_after, 0), 0u) << backoffs[1];
    }
}

TEST_F(RunLoopTest, ANewSecurityModeDropsPendingApprovalsAndTheSameModeKeepsThem) {
    // s-1 and s-2 are guarded (the second spelt otherwise), s-3 trusted, s-4 guarded again.
    // Each session ends at its first tick heartbeat once its approvals were asked for.
    gw.respond_sequence(connect_path, {{200, accepted("s-1", 20, "guarded")},
                                       {200, accepted("s-2", 20, "GUARDED")},
                                       {200, accepted("s-3", 20, "trusted")},
                                       {200, accepted("s-4", 60000, "guarded")}});
    const auto exec = [](const std::string& id) { return offer(id, "process.exec", {{"command", "true"}}); };
    auto manifest = testing::test_component_manifest("process");
    manifest["capabilities"] = {"process.execute"};
    manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
    components.install("process", nlohmann::json::object(), manifest);
    gw.respond("/v3/device/tasks/local-approval-wait", {200, ""});
    gw.respond_with(poll_path, [&](const testing::RecordedRequest& r) {
        const std::string session = r.json["session_id"];
        if (session == "s-1") return Answer(200, nlohmann::json::array({exec("t-a")}).dump());
        if (session == "s-2" || session == "s-4")
            return Answer(200, nlohmann::json::array({exec("t-a"), exec("t-b")}).dump());
        return Answer(200, "[]");
    });
    gw.respond_with(heartbeat_path, [&](const testing::RecordedRequest& r) {
        const std::string session = r.json["session_id"];
        const auto asked = gw.count("/v3/device/tasks/local-approval-wait");
        const bool end = (session == "s-1" && asked >= 1) || (session == "s-2" && asked >= 2) ||
                         (session == "s-3" && gw.count(poll_path) > 0);
        return end ? Answer(401, "session ended") : Answer(200, "");
    });
    auto running = start();
    EXPECT_TRUE(events.wait_for("AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:2 task_id=t-b", true));
    EXPECT_TRUE(events.wait_for("AGENT_ONLINE device_id=dev-1 session_id=s-4", false));
    EXPECT_TRUE(gw.wait_for_count("/v3/device/tasks/local-approval-wait", 4));
    stop();
    EXPECT_TRUE(finish(running));

    // s-2 kept t-a's undecided approval and numbered on; after the change to trusted and back,
    // t-a is held anew and the numbering starts again.
    EXPECT_EQ(events.err_lines("AGENT_LOCAL_APPROVAL_REQUIRED"),
              (std::vector<std::string>{
                  "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:1 task_id=t-a "
                  "url=http://127.0.0.1:28789/approvals",
                  "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:2 task_id=t-b "
                  "url=http://127.0.0.1:28789/approvals",
                  "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:1 task_id=t-a "
                  "url=http://127.0.0.1:28789/approvals",
                  "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:2 task_id=t-b "
                  "url=http://127.0.0.1:28789/approvals"}));
    EXPECT_EQ(events.out_lines("AGENT_SECURITY_MODE"),
              (std::vector<std::string>{"AGENT_SECURITY_MODE mode=Trusted source=local-default",
                                        "AGENT_SECURITY_MODE mode=Guarded source=device-control-plane",
                                        "AGENT_SECURITY_MODE mode=Trusted source=device-control-plane",
                                        "AGENT_SECURITY_MODE mode=Guarded source=device-control-plane"}));
    EXPECT_EQ(gw.count(accepted_path), 0u);
}

}  // namespace
}  // namespace quarvel::agent
