// The run loop against the fake Gateway over real HTTP, with millisecond timings, a seeded
// random source and a shutdown flag the test sets itself: the fixtures the loop suites share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/manual_clock.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"
#include "run/run_agent.hpp"
#include "run/transport_streak.hpp"
#include "session/heartbeat.hpp"
#include "state/enrollment_state.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent::loop_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Answer;
using testing::CapturedEvents;
using testing::FakeGateway;
using testing::TempDir;

inline constexpr const char* challenge_path = quarvel::gateway::path::challenge.data();
inline constexpr const char* connect_path = quarvel::gateway::path::connect.data();
inline constexpr const char* heartbeat_path = quarvel::gateway::path::heartbeat.data();
inline constexpr const char* poll_path = quarvel::gateway::path::poll_batch.data();
inline constexpr const char* cancellations_path = quarvel::gateway::path::cancellations.data();

inline std::string accepted(std::string session_id, std::uint64_t heartbeat_ms = 40, std::string mode = "") {
    nlohmann::json body{{"session_id", session_id},
                        {"session_token", "tok-" + session_id},
                        {"heartbeat_interval_ms", heartbeat_ms},
                        {"server_time_ms", 1}};
    if (!mode.empty()) body["security_mode"] = mode;
    return body.dump();
}

inline RunRequest once() {
    RunRequest request;
    request.once = true;
    return request;
}

inline Timing short_timing() {
    Timing t;
    t.not_approved_pause = 20ms;
    t.retained_failure_pause = 10ms;
    t.idle_wait = 5ms;
    t.min_heartbeat_interval = 10ms;
    t.backoff_base = 40ms;
    t.backoff_cap = 400ms;
    t.wait_step = 5ms;
    t.recovery_interval = 50ms;
    t.reconciliation_keepalive = 40ms;
    t.watchdog_min_period = 20ms;
    return t;
}

// An enrolled device whose Gateway answers the handshake and every session request; each
// test changes what it needs, then runs the loop on a thread of its own.
class RunLoopTest : public ::testing::Test {
protected:
    TempDir root;
    testing::TestComponentRoot components;
    std::filesystem::path state = root / "quarvel-next/agent";
    FakeGateway gw;
    CapturedEvents events;
    ShutdownFlag shutdown = make_shutdown_flag();
    RunEnvironment env;

    void SetUp() override {
        reset_last_execution_heartbeat_state();
        std::filesystem::create_directories(state);
        ASSERT_TRUE(DeviceIdentity::load_or_create(state / "device.key"));
        ASSERT_TRUE(store_state(state / "enrollment.json", EnrollmentState{"dev-1", "cred-1", gw.origin(), "3.1.37"}));
        gw.respond(challenge_path, {200, R"({"nonce":"n-1"})"});
        gw.respond(connect_path, {200, accepted("s-1")});
        gw.respond(heartbeat_path, {200, ""});
        gw.respond(cancellations_path, {200, "[]"});
        gw.respond(poll_path, {200, "[]"});

        env.settings.state_dir = state.string();
        components.install("files");
        env.settings.component_root = components.root().string();
        env.settings.hostname = "box-7";
        env.settings.local_auth_bind = "127.0.0.1:0";  // the console on a free port, never the real one
        env.settings.max_inflight = 4;
        env.settings.process_concurrency = 2;
        env.settings.adaptive_capacity = false;
        env.timing = short_timing();
        env.random = seeded_random_source(7);
        env.runtime_client = gw.client_options();
        env.shutdown = shutdown;
    }

    // An answer that arrives only after the runtime client gave up: a transport failure that
    // no client retries on its own.
    Answer too_late(std::string body = "[]") {
        env.timing.runtime_request_timeout = 150ms;
        return Answer(200, std::move(body)).after(400ms);
    }

    // Runs the loop on its own runtime until it returns; `env` stays for another run.
    // `prepare`, when given, starts workers that hold tasks before the loop starts; they live
    // on the loop's runtime.
    using PrepareWorkers = std::function<void(TaskWorkers&, const asio::any_io_executor&)>;
    std::future<Status> start(RunRequest request = {}, PrepareWorkers prepare = {}) {
        if (request.gateway_url.empty()) request.gateway_url = gw.origin();
        return std::async(std::launch::async, [this, request = std::move(request), prepare = std::move(prepare)] {
            asio::io_context io(2);
            auto strand = asio::make_strand(io);
            auto run_env = env;
            if (prepare) {
                run_env.workers = std::make_shared<TaskWorkers>(strand);
                prepare(*run_env.workers, strand);
            }
            Status outcome = fail("did not finish");
            asio::co_spawn(strand, run_agent(request, std::move(run_env)),
                           [&](std::exception_ptr e, Status status) {
                               outcome = e ? fail("crashed") : std::move(status);
                               io.stop();
                           });
            std::thread second([&io] { io.run(); });
            io.run();
            second.join();
            return outcome;
        });
    }

    static Status finish(std::future<Status>& running) {
        if (running.wait_for(20s) != std::future_status::ready) return fail("the loop did not return");
        return running.get();
    }

    void stop() { shutdown->store(true); }

    // Starts the loop with one worker already holding a task; the worker ends once `release`
    // is called (from any thread).
    std::future<Status> start_holding_a_worker(std::function<void()>& release) {
        using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        // Only the worker owns the gate: a channel must die before the io_context that serves it,
        // and `release` may outlive the loop.
        auto handed = std::make_shared<std::promise<std::weak_ptr<Gate>>>();
        auto gate_ready = handed->get_future();
        auto running = start({}, [handed](TaskWorkers& workers, const asio::any_io_executor& executor) {
            auto gate = std::make_shared<Gate>(executor, 1);
            handed->set_value(gate);
            workers.spawn([](std::shared_ptr<Gate> gate) -> asio::awaitable<Status> {
                co_await gate->async_receive(asio::use_awaitable);
                co_return Status{};
            }(std::move(gate)));
        });
        release = [gate = gate_ready.get()] {
            if (auto held = gate.lock()) held->try_send(boost::system::error_code{});
        };
        return running;
    }

    // The heartbeats after the first task poll: the tick heartbeats, then those of a drain.
    std::vector<testing::RecordedRequest> heartbeats_after_first_poll() const {
        std::vector<testing::RecordedRequest> beats;
        bool polled = false;
        for (auto& r : gw.requests()) {
            polled = polled || r.path == poll_path;
            if (polled && r.path == heartbeat_path) beats.push_back(std::move(r));
        }
        return beats;
    }
};

inline constexpr const char* accepted_path = quarvel::gateway::path::accepted.data();
inline constexpr const char* completed_path = quarvel::gateway::path::completed.data();
inline constexpr const char* reconcile_path = quarvel::gateway::path::reconcile_completion.data();

inline nlohmann::json offer(const std::string& task_id, const std::string& tool, nlohmann::json arguments,
                     std::optional<std::uint64_t> deadline = std::nullopt) {
    nlohmann::json o{{"task_id", task_id}, {"tool", tool}, {"arguments", std::move(arguments)},
                     {"idempotency_key", "k-" + task_id}};
    if (deadline) o["deadline_ms"] = *deadline;
    return o;
}

// The journal file of a task id, as the store names it.
inline std::filesystem::path journal(const std::filesystem::path& state, const std::string& task_id) {
    std::string hex;
    for (unsigned char c : task_id) hex += fmt::format("{:02x}", c);
    return state / "pending-completions" / (hex + ".json");
}

// A stored outcome of `task_id` run in `session_id`, as a worker leaves it when its delivery failed.
inline void store_outcome(const std::filesystem::path& state, const std::string& session_id,
                          const std::string& task_id) {
    PendingCompletion record{SessionId::create(session_id).value(), IdempotencyKey::create("k-" + task_id).value(),
                             protocol::TaskCompleted{TaskId::create(task_id).value(),
                                                     protocol::TaskOutcome::succeeded({{"echo", task_id}})}};
    ASSERT_TRUE(store_pending_completion(state / "pending-completions", record));
}

// The session history as the previous process left it, and as it is now.
inline void remember_sessions(const std::filesystem::path& state, const std::vector<std::string>& sessions) {
    std::vector<SessionId> ids;
    for (const auto& s : sessions) ids.push_back(SessionId::create(s).value());
    ASSERT_TRUE(store_session_history(state / "accepted-sessions.json", ids));
}

inline std::vector<std::string> history_of(const std::filesystem::path& state) {
    auto loaded = load_session_history(state / "accepted-sessions.json");
    EXPECT_TRUE(loaded);
    std::vector<std::string> ids;
    if (loaded)
        for (const auto& s : *loaded) ids.push_back(s.str());
    return ids;
}

// The agent online with a "process" component serving "process.exec"; each test offers its
// tasks once and collects what the Gateway receives.
class TaskFlowTest : public RunLoopTest {
protected:
    void SetUp() override {
        RunLoopTest::SetUp();
        auto manifest = testing::test_component_manifest("process");
        manifest["capabilities"] = {"process.execute"};
        manifest["actions"] = {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}};
        components.install("process", behaviour, manifest);
        gw.respond(accepted_path, {200, ""});
        gw.respond(completed_path, {200, ""});
    }

    void offer_once(const nlohmann::json& offers) {
        gw.respond_sequence(poll_path, {{200, offers.dump()}, {200, "[]"}});
    }

    // Runs until `n` completions arrived, then stops the agent.
    void run_until_completions(std::size_t n) {
        auto running = start();
        EXPECT_TRUE(gw.wait_for_count(completed_path, n)) << events.err();
        stop();
        auto outcome = finish(running);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    }

    nlohmann::json completion_of(const std::string& task_id) {
        for (const auto& r : gw.requests_to(completed_path))
            if (r.json["completed"]["task_id"] == task_id) return r.json["completed"]["outcome"];
        return nullptr;
    }

    nlohmann::json behaviour = nlohmann::json::object();
};

}  // namespace quarvel::agent::loop_testing
