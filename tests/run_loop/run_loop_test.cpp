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

TEST_F(RunLoopTest, TaskPollTransportFailureStopsTaskPollsUntilAHeartbeatSucceeds) {
    gw.respond(connect_path, {200, accepted("s-1", 100)});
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
