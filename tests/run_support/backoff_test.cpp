#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/clock_wait.hpp"
#include "run/backoff.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "run_support_testing.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedEvents;
using run_testing::IoThread;
using quarvel::testing::ManualClock;
using run_testing::ScriptedRandom;

constexpr std::uint32_t counter_max = std::numeric_limits<std::uint32_t>::max();

struct BackoffRow {
    std::uint32_t before;
    std::uint32_t after;
    std::int64_t low;
    std::int64_t high;
};

// The production rows, each reached by one more consecutive failure, and the saturated end.
const BackoffRow backoff_rows[] = {
    {0, 1, 1000, 2000},   {1, 2, 2000, 4000},   {2, 3, 4000, 8000},
    {3, 4, 8000, 16000},  {4, 5, 15000, 30000}, {37, 38, 15000, 30000},
    {counter_max - 1, counter_max, 15000, 30000}, {counter_max, counter_max, 15000, 30000},
};

TEST(BackoffDelay, UniformDrawsStayInTheInclusiveRangeAndReachBothHalves) {
    auto random = seeded_random_source(20240611);
    const Timing timing;
    for (const auto& row : backoff_rows) {
        SCOPED_TRACE(::testing::Message() << "counter before " << row.before);
        const std::int64_t middle = (row.low + row.high) / 2;
        bool lower_half = false, upper_half = false, in_range = true;
        for (int draw = 0; draw < 2000; ++draw) {
            std::uint32_t counter = row.before;
            const auto delay = backoff_delay(counter, *random, timing).count();
            EXPECT_EQ(counter, row.after);
            in_range = in_range && delay >= row.low && delay <= row.high;
            lower_half = lower_half || delay < middle;
            upper_half = upper_half || delay > middle;
        }
        EXPECT_TRUE(in_range);
        EXPECT_TRUE(lower_half);
        EXPECT_TRUE(upper_half);
    }
}

TEST(BackoffDelay, DrawIsTheHalfPlusTheDrawModuloTheRangeWidth) {
    // Draw 0 gives the lowest delay, D - H the highest, D - H + 1 wraps to the lowest again,
    // and the largest 64-bit draw must not overflow.
    for (const auto& row : backoff_rows) {
        SCOPED_TRACE(::testing::Message() << "counter before " << row.before);
        const auto width = static_cast<std::uint64_t>(row.high - row.low);
        ScriptedRandom random({0, width, width + 1, std::numeric_limits<std::uint64_t>::max()});
        const std::uint64_t last = row.low + std::numeric_limits<std::uint64_t>::max() % (width + 1);
        const std::int64_t expected[] = {row.low, row.high, row.low, static_cast<std::int64_t>(last)};
        for (std::int64_t want : expected) {
            std::uint32_t counter = row.before;
            EXPECT_EQ(backoff_delay(counter, random, Timing{}).count(), want);
        }
    }
}

TEST(BackoffDelay, FollowsTheInjectedBaseAndCap) {
    Timing timing;
    timing.backoff_base = 10ms;
    timing.backoff_cap = 60ms;
    const struct {
        std::uint32_t before;
        std::int64_t capped;
    } rows[] = {{0, 10}, {1, 20}, {2, 40}, {3, 60}, {9, 60}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "counter before " << row.before);
        ScriptedRandom highest({static_cast<std::uint64_t>(row.capped - row.capped / 2)});
        std::uint32_t counter = row.before;
        EXPECT_EQ(backoff_delay(counter, highest, timing).count(), row.capped);
    }
}

TEST(WaitBeforeReconnect, WritesTheLineEvenWhenShutdownIsPendingAndReturnsAtOnce) {
    CapturedEvents err;
    Timing timing;
    timing.backoff_base = 1h;  // a wait that ignored the flag would outlast the safety limit
    timing.backoff_cap = 1h;
    ManualClock clock(5000);
    ScriptedRandom random({0});
    auto shutdown = make_shutdown_flag();
    shutdown->store(true);
    auto progress = make_progress_timestamp(0);
    std::uint32_t counter = 0;

    asio::io_context io;
    asio::co_spawn(io, wait_before_reconnect(counter, shutdown, progress, clock, random, timing), asio::detached);
    IoThread thread(io);
    ASSERT_TRUE(thread.finished_within());

    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(err.err(), "AGENT_RECONNECT_BACKOFF attempt=1 delay_ms=1800000\n");
    EXPECT_EQ(progress->load(), 0u);  // nothing waited, so nothing to report
}

TEST(WaitBeforeReconnect, WaitsTheDrawnDelayAndStoresProgressFromTheClock) {
    CapturedEvents err;
    Timing timing;
    timing.backoff_base = 20ms;
    timing.backoff_cap = 20ms;
    timing.wait_step = 5ms;
    ManualClock clock(123456);
    ScriptedRandom random({0});
    auto shutdown = make_shutdown_flag();
    auto progress = make_progress_timestamp(0);
    std::uint32_t counter = 4;

    asio::io_context io;
    asio::co_spawn(io, wait_before_reconnect(counter, shutdown, progress, clock, random, timing), asio::detached);
    IoThread thread(io);
    ASSERT_TRUE(thread.finished_within());

    EXPECT_EQ(counter, 5u);
    EXPECT_EQ(err.err(), "AGENT_RECONNECT_BACKOFF attempt=5 delay_ms=10\n");
    EXPECT_EQ(progress->load(), 123456u);
}

struct SleepOutcome {
    int progress_calls = 0;
    bool returned = false;
};

asio::awaitable<void> sleep_and_note(Millis delay, ShutdownFlag shutdown, Timing timing, SleepOutcome& outcome,
                                     const Clock& clock = *system_clock()) {
    co_await reconnect_backoff::sleep_until_retry_or_shutdown_with_progress(
        delay, std::move(shutdown), [&outcome] { ++outcome.progress_calls; }, timing, clock);
    outcome.returned = true;
}

asio::awaitable<void> until_progress(const SleepOutcome& outcome, int calls) {
    while (outcome.progress_calls < calls) co_await wait_for(*system_clock(), 1ms);
}

// Sets the flag once the sleeper has reported progress `calls` times.
asio::awaitable<void> request_shutdown_after(const SleepOutcome& outcome, int calls, ShutdownFlag shutdown) {
    co_await until_progress(outcome, calls);
    shutdown->store(true);
}

// Moves the clock on by `by` once the sleeper has reported progress once.
asio::awaitable<void> advance_after_progress(const SleepOutcome& outcome, ManualClock& clock, Millis by) {
    co_await until_progress(outcome, 1);
    clock.advance(by);
}

// The production steps and delay, without waiting for them: the clock jumps over the delay.
TEST(SleepUntilRetryOrShutdown, EndsWhenItsClockPassesTheDelay) {
    ManualClock clock;
    const Timing timing;
    auto shutdown = make_shutdown_flag();
    SleepOutcome outcome;

    asio::io_context io;
    asio::co_spawn(io, sleep_and_note(20s, shutdown, timing, outcome, clock), asio::detached);
    asio::co_spawn(io, advance_after_progress(outcome, clock, 20s), asio::detached);
    IoThread thread(io);
    ASSERT_TRUE(thread.finished_within());

    EXPECT_TRUE(outcome.returned);
    EXPECT_FALSE(shutdown_requested(shutdown));
    // At the start, then once more when the jump ended the step.
    EXPECT_EQ(outcome.progress_calls, 2);
}

TEST(SleepUntilRetryOrShutdown, ReturnsSoonAfterAShutdownFromAnotherTaskAndReportsProgressMeanwhile) {
    Timing timing;
    timing.wait_step = 5ms;
    auto shutdown = make_shutdown_flag();
    SleepOutcome outcome;

    asio::io_context io;
    asio::co_spawn(io, sleep_and_note(1h, shutdown, timing, outcome), asio::detached);
    asio::co_spawn(io, request_shutdown_after(outcome, 3, shutdown), asio::detached);
    IoThread thread(io);
    ASSERT_TRUE(thread.finished_within());

    EXPECT_TRUE(outcome.returned);
    EXPECT_GE(outcome.progress_calls, 3);
}

TEST(SleepUntilRetryOrShutdown, EndsWhenTheDelayPassesOrAtOnce) {
    const struct {
        const char* name;
        Millis delay;
        bool shutdown;
        int min_calls;
        int max_calls;
    } cases[] = {
        {"short delay, steps in between", 30ms, false, 2, 1000},
        {"zero delay, progress once", 0ms, false, 1, 1},
        {"shutdown already pending, no progress", 1h, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timing timing;
        timing.wait_step = 10ms;
        auto shutdown = make_shutdown_flag();
        shutdown->store(c.shutdown);
        SleepOutcome outcome;

        asio::io_context io;
        asio::co_spawn(io, sleep_and_note(c.delay, shutdown, timing, outcome), asio::detached);
        IoThread thread(io);
        EXPECT_TRUE(thread.finished_within());
        EXPECT_TRUE(outcome.returned);
        EXPECT_GE(outcome.progress_calls, c.min_calls);
        EXPECT_LE(outcome.progress_calls, c.max_calls);
    }
}

}  // namespace
}  // namespace quarvel::agent
