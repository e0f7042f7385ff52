// The pieces the run loop waits with: the interval that skips missed ticks, the worker set
// and the fair wait for the first of several events.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/clock_wait.hpp"
#include "quarvel/testing/manual_clock.hpp"
#include "run/loop_wait.hpp"
#include "run/task_workers.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Interval, SkipsMissedTicksInsteadOfBursting) {
    const SteadyTime t0{};
    struct Case {
        const char* name;
        Millis consumed_at;  // after t0
        Millis next_due;     // after t0
    };
    const std::vector<Case> cases = {
        {"on time", 0ms, 100ms},
        {"a little late", 30ms, 100ms},
        {"exactly one period late", 100ms, 200ms},
        {"three and a half periods late", 350ms, 400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interval interval(t0, 100ms);
        EXPECT_TRUE(interval.ready(t0 + c.consumed_at));
        interval.consume(t0 + c.consumed_at);
        EXPECT_EQ(interval.due() - t0, c.next_due);
        EXPECT_FALSE(interval.ready(t0 + c.consumed_at));
    }
}

TEST(HeartbeatPeriod, GatewayIntervalIsClampedBeforeAnyArithmetic) {
    const Timing production;
    struct Case {
        const char* name;
        std::uint64_t gateway_ms;
        Millis period;
    };
    const std::vector<Case> cases = {
        {"zero", 0, 500ms},
        {"just under the floor", 499, 500ms},
        {"in range", 30000, 30000ms},
        {"a day", 86400000, 86400000ms},
        {"just over a day", 86400001, 86400000ms},
        {"2^58", 1ull << 58, 86400000ms},
        {"2^63-1", 0x7fffffffffffffffull, 86400000ms},
        {"2^64-1", 0xffffffffffffffffull, 86400000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto period = heartbeat_period(c.gateway_ms, production);
        EXPECT_EQ(period, c.period);
        // A tick a period from now is representable and in the future.
        const auto now = system_clock()->steady_now();
        Interval interval(now + period, period);
        EXPECT_GT(interval.due(), now);
        interval.consume(now + period * 3);
        EXPECT_EQ(interval.due(), now + period * 4);
    }
}

asio::awaitable<void> sleep_for(Millis delay) { co_await wait_for(*system_clock(), delay); }

// Moves `clock` on by `by` once `real` has passed.
asio::awaitable<void> advance_after(quarvel::testing::ManualClock& clock, Millis real, Millis by) {
    co_await sleep_for(real);
    clock.advance(by);
}

TEST(TaskWorkers, CollectsSuccessErrorAndCrashAndCountsHeldWorkers) {
    asio::io_context io(2);
    auto strand = asio::make_strand(io);
    std::vector<WorkerEnding> endings;
    std::size_t held_before = 0, held_after = 0;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            TaskWorkers workers(co_await asio::this_coro::executor);
            workers.spawn([]() -> asio::awaitable<Status> { co_return Status{}; }());
            workers.spawn([]() -> asio::awaitable<Status> {
                co_await sleep_for(5ms);
                co_return fail("handoff refused");
            }());
            workers.spawn([]() -> asio::awaitable<Status> {
                co_await sleep_for(10ms);
                throw std::runtime_error("worker blew up");
            }());
            held_before = workers.held();
            while (endings.size() < 3) {
                co_await workers.wait_for_ending();
                for (auto& e : workers.collect_ready()) endings.push_back(std::move(e));
            }
            held_after = workers.held();
        },
        asio::detached);
    std::thread second([&] { io.run(); });
    io.run();
    second.join();

    EXPECT_EQ(held_before, 3u);
    EXPECT_EQ(held_after, 0u);
    ASSERT_EQ(endings.size(), 3u);
    std::sort(endings.begin(), endings.end(),
              [](const WorkerEnding& a, const WorkerEnding& b) { return a.kind < b.kind; });
    EXPECT_EQ(endings[0].kind, WorkerEnding::Kind::Success);
    EXPECT_EQ(endings[1].kind, WorkerEnding::Kind::Error);
    EXPECT_EQ(endings[1].text, "handoff refused");
    EXPECT_EQ(endings[2].kind, WorkerEnding::Kind::Crash);
    EXPECT_EQ(endings[2].text, "worker blew up");
}

// Runs `body` on a strand of a two-thread runtime, as the run loop runs.
template <class F>
void on_loop_strand(F body) {
    asio::io_context io(2);
    asio::co_spawn(asio::make_strand(io), body(), asio::detached);
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
}

TEST(LoopWait, ReturnsTheDueTickTheWorkerEndingOrIdle) {
    auto random = seeded_random_source(3);
    quarvel::testing::ManualClock clock;
    std::vector<LoopEvent> seen;
    on_loop_strand([&]() -> asio::awaitable<void> {
        TaskWorkers workers(co_await asio::this_coro::executor);
        const auto start = clock.steady_now();
        Interval heartbeat(start + 1h, 1h);
        Interval recovery(start + 24h, 24h);
        LoopWaitInputs inputs{&heartbeat, nullptr, &workers, 5ms, &clock};
        // Nothing due: the idle pause.
        seen.push_back(co_await wait_for_loop_event(inputs, *random));
        // An hour on, the tick is due; taking it schedules the next one a period later.
        clock.advance(1h);
        seen.push_back(co_await wait_for_loop_event(inputs, *random));
        EXPECT_EQ(heartbeat.due(), start + 2h);
        // Time moving on during a long wait ends it with the tick that fell due.
        inputs.idle_wait = 24h;
        asio::co_spawn(co_await asio::this_coro::executor, advance_after(clock, 5ms, 1h), asio::detached);
        seen.push_back(co_await wait_for_loop_event(inputs, *random));
        EXPECT_EQ(heartbeat.due(), start + 3h);
        // A worker ending wakes the wait, and stays for the caller to collect.
        inputs.recovery = &recovery;
        workers.spawn([]() -> asio::awaitable<Status> {
            co_await sleep_for(10ms);
            co_return Status{};
        }());
        seen.push_back(co_await wait_for_loop_event(inputs, *random));
        EXPECT_TRUE(workers.ending_ready());
        EXPECT_EQ(workers.collect_one().kind, WorkerEnding::Kind::Success);
    });
    EXPECT_EQ(seen, (std::vector<LoopEvent>{LoopEvent::Idle, LoopEvent::HeartbeatTick, LoopEvent::HeartbeatTick,
                                            LoopEvent::WorkerEnded}));
}

TEST(LoopWait, ChoosesAmongReadyEventsSoNoneStarves) {
    auto random = seeded_random_source(11);
    std::map<LoopEvent, int> chosen;
    on_loop_strand([&]() -> asio::awaitable<void> {
        TaskWorkers workers(co_await asio::this_coro::executor);
        const auto long_ago = system_clock()->steady_now() - 1h;
        for (int i = 0; i < 200; ++i) {
            // Every candidate ready at once: both ticks overdue and one ending waiting.
            Interval heartbeat(long_ago, 1h), recovery(long_ago, 1h);
            if (workers.held() == 0) workers.spawn([]() -> asio::awaitable<Status> { co_return Status{}; }());
            while (!workers.ending_ready()) co_await workers.wait_for_ending();
            auto event = co_await wait_for_loop_event({&heartbeat, &recovery, &workers, 1h}, *random);
            ++chosen[event];
            if (event == LoopEvent::WorkerEnded) workers.collect_one();
        }
    });
    EXPECT_GT(chosen[LoopEvent::HeartbeatTick], 30);
    EXPECT_GT(chosen[LoopEvent::RecoveryTick], 30);
    EXPECT_GT(chosen[LoopEvent::WorkerEnded], 30);
    EXPECT_EQ(chosen[LoopEvent::Idle], 0);
}

}  // namespace
}  // namespace quarvel::agent
