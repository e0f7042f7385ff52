// The protocol floor: the least any agent of this protocol does per task, and nothing else.
// Each pass polls cancellations, then (with a free slot) polls for as many offers as there are
// free slots, records the session before its first acceptance, posts every acceptance at once
// and waits for them, and starts one worker per accepted task: the outcome (the agent's own
// built-in echo, or one raw spawn round trip of COMPONENT_PROGRAM), stored in the journal,
// posted as the completion, its journal file removed. At most HARD_LIMIT tasks are held at
// once, as the agent holds them. No authorization, scheduler, heartbeat, recovery or console.
//
// Everything that costs what the agent's own code costs is the agent's code: its HTTP client
// with the run loop's settings, its handshake and device proof, its poll and completion
// requests, its journal store and removal (the same flushes), its session history. So the
// floor follows the agent when any of them changes, and the agent is measured against what it
// could do with its own parts. Like the agent, it runs a runtime thread per processor with the
// work on one strand, and file steps and component spawns on a blocking pool.
//
//   quarvel-bench-protocol-floor HARD_LIMIT COUNT [COMPONENT_PROGRAM]
//
// Run in the environment of an enrolled agent that is not running (its state directory). It
// prints "FLOOR_ONLINE session_id={}" once connected, serves until COUNT tasks are delivered,
// and then prints one JSON object: {"hard_limit", "tasks", "seconds", "per_second",
// "cpu_seconds", "cpu_ms_per_task"}, timed and counted from FLOOR_ONLINE.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "admission/claiming.hpp"
#include "bench_support.hpp"
#include "delivery/completion_handoff.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "enrolled_device.hpp"
#include "quarvel/component_runtime/codec.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "raw_spawn.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/session_polls.hpp"
#include "tools/builtin.hpp"

namespace {

namespace asio = boost::asio;
namespace api = quarvel::component_api;
using namespace quarvel;
using bench::die;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A worker or a post that failed has already ended the process; anything else thrown is a fault.
void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

// Wakes the loop. Every coroutine runs on one strand, so the loop's look at what it waits for
// and the wait that follows are never split by a notify.
class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait(std::chrono::milliseconds most) {
        timer_.expires_after(most);
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

private:
    asio::steady_timer timer_;
};

struct Floor {
    bench::EnrolledDevice device;
    unsigned hard_limit = 0;
    unsigned count = 0;
    std::optional<std::string> program;  // a component program; the built-in echo when unset
    agent::BlockingPool pool;
    std::optional<protocol::DeviceAccepted> session;
    protocol::SessionCredentials credentials;
    unsigned held = 0;       // accepted and not yet delivered
    unsigned delivered = 0;
    unsigned accepting = 0;  // acceptance posts not yet answered
    std::optional<Wakeup> wakeup;

    Floor(unsigned limit, unsigned tasks, std::optional<std::string> component)
        : hard_limit(limit), count(tasks), program(std::move(component)), pool(limit) {}

    std::filesystem::path pending_root() const { return device.state_dir / agent::pending_completions_dir_name; }

    json::Json spawn_component(const protocol::TaskOffer& offer) const {
        // The request the agent sends for this offer: one "execute" with its own request id.
        api::RequestEnvelope request{api::ComponentApiVersion::current(), "component:" + offer.task_id.str(),
                                     api::ComponentRequest::execute("read", offer.arguments)};
        auto line = component_runtime::encode_request(request);
        if (!line) die("encode component request: " + line.error().message());
        auto answer = component_runtime::decode_response(bench::raw_spawn_call(*program, *line));
        if (!answer) die("decode component answer: " + answer.error().message());
        auto executed = answer->payload.as_executed();
        if (!executed) die("the component did not answer \"executed\"");
        return executed->result;
    }

    asio::awaitable<void> deliver(protocol::TaskOffer offer) {
        json::Json result;
        if (program) {
            auto spawn = [this, &offer] { return spawn_component(offer); };
            result = co_await agent::run_blocking(pool, std::move(spawn));
        } else {
            auto echo = agent::execute_builtin(offer);
            if (!echo) die("the built-in echo did not answer for " + offer.tool);
            result = std::move(*echo);
        }
        const agent::PendingCompletion record{
            session->session_id, offer.idempotency_key,
            protocol::TaskCompleted{offer.task_id, protocol::TaskOutcome::succeeded(std::move(result))}};
        const auto root = pending_root();
        auto store = [&record, &root] { return agent::store_pending_completion(root, record); };
        if (auto stored = co_await agent::run_blocking(pool, std::move(store)); !stored) die(stored.error());
        auto posted =
            co_await agent::post_pending_completion(*device.client, device.enrollment, credentials, record, pool);
        if (!posted) die(posted.error());
        if (!posted->delivered) die("completion refused: " + std::to_string(posted->status) + " " + posted->body);
        auto remove = [&record, &root] { return agent::remove_pending_completion(root, record.task_id()); };
        if (auto removed = co_await agent::run_blocking(pool, std::move(remove)); !removed) die(removed.error());
        --held;
        ++delivered;
        wakeup->notify();
    }

    // An acceptance the Gateway does not confirm ends the run: the floor measures a working channel.
    asio::awaitable<void> accept(TaskId task_id) {
        auto body = credentials.with("accepted", protocol::TaskAccepted{task_id}.to_json());
        auto posted = co_await agent::post_task_update(*device.client, device.enrollment.gateway,
                                                       gateway::path::accepted, std::move(body));
        if (!posted) die("accept: " + posted.error());
        --accepting;
        wakeup->notify();
    }

    // From FLOOR_ONLINE to the last delivery: wall time and this process's CPU time.
    Clock::time_point online, finished;
    double cpu_at_online = 0, cpu_at_finish = 0;

    asio::awaitable<void> serve(asio::any_io_executor executor) {
        wakeup.emplace(executor);
        session = co_await device.connect();
        credentials = device.credentials(*session);
        std::printf("FLOOR_ONLINE session_id=%s\n", session->session_id.str().c_str());
        std::fflush(stdout);
        online = Clock::now();
        cpu_at_online = cpu_seconds();
        bool remembered = false;
        const auto history = device.state_dir / agent::accepted_sessions_file_name;

        while (delivered < count) {
            auto cancellations = co_await agent::poll_task_cancellations(*device.client, device.enrollment, *session);
            if (!cancellations) die("cancellation poll: " + cancellations.error().message);
            if (!cancellations->empty()) die("the Gateway cancelled a benchmark task");
            if (held >= hard_limit) {
                co_await wakeup->wait(std::chrono::seconds(1));
                continue;
            }
            auto batch = co_await agent::poll_task_batch(*device.client, device.enrollment, *session,
                                                         agent::task_poll_size(hard_limit, held));
            if (!batch) die("task poll: " + batch.error().message);
            std::vector<protocol::TaskOffer> offers;
            for (auto& entry : batch->entries) {
                if (!entry.offer()) die("the Gateway offered a task the agent cannot read");
                offers.push_back(std::move(*entry.offer()));
            }
            if (offers.empty()) {
                if (held > 0) co_await wakeup->wait(std::chrono::milliseconds(50));
                continue;
            }
            if (!remembered) {
                auto remember = [&history, this] { return agent::remember_session(history, session->session_id); };
                if (auto stored = co_await agent::run_blocking(pool, std::move(remember)); !stored) die(stored.error());
                remembered = true;
            }
            // Every acceptance at once; the next poll only once the Gateway confirmed them,
            // since until then it offers the same tasks again.
            accepting = static_cast<unsigned>(offers.size());
            for (const auto& offer : offers) asio::co_spawn(executor, accept(offer.task_id), rethrow);
            while (accepting > 0) co_await wakeup->wait(std::chrono::seconds(1));
            for (auto& offer : offers) {
                ++held;
                asio::co_spawn(executor, deliver(std::move(offer)), rethrow);
            }
        }
        finished = Clock::now();
        cpu_at_finish = cpu_seconds();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) die("usage: quarvel-bench-protocol-floor HARD_LIMIT COUNT [COMPONENT_PROGRAM]");
    const unsigned limit = bench::parse_unsigned(argv[1], "HARD_LIMIT");
    const unsigned count = bench::parse_unsigned(argv[2], "COUNT");
    if (limit == 0) die("HARD_LIMIT must be at least 1");
    if (count == 0) die("COUNT must be at least 1");
    std::optional<std::string> program;
    if (argc == 4) program = argv[3];

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    auto floor = std::make_unique<Floor>(limit, count, std::move(program));
    auto strand = asio::make_strand(io);
    auto done = asio::co_spawn(strand, floor->serve(strand), asio::use_future);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
    // The runtime ends with the last delivery; every worker has finished by then.
    std::thread waiter([&] {
        try {
            done.get();
        } catch (const std::exception& e) {
            die(std::string("floor: ") + e.what());
        }
        io.stop();
    });
    io.run();
    waiter.join();
    for (auto& helper : helpers) helper.join();

    const double seconds = std::chrono::duration<double>(floor->finished - floor->online).count();
    const double cpu = floor->cpu_at_finish - floor->cpu_at_online;
    std::printf("{\"hard_limit\": %u, \"tasks\": %u, \"seconds\": %.6f, \"per_second\": %.1f, \"cpu_seconds\": %.4f, "
                "\"cpu_ms_per_task\": %.4f}\n",
                limit, floor->delivered, seconds, floor->delivered / seconds, cpu, 1000 * cpu / floor->delivered);
    return 0;
}
