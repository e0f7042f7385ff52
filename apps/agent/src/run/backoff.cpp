#include "run/backoff.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "config/clock_wait.hpp"
#include "quarvel/core/event_line.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;

namespace {

// Doublings stop after this many previous attempts; the cap usually bites first.
constexpr std::uint32_t max_doublings = 4;

std::uint64_t to_count(Millis value) { return value.count() < 0 ? 0 : static_cast<std::uint64_t>(value.count()); }

}  // namespace

Millis backoff_delay(std::uint32_t& counter, RandomSource& random, const Timing& timing) {
    const std::uint32_t previous = counter;
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;

    const std::uint64_t doubled = to_count(timing.backoff_base) << std::min(previous, max_doublings);
    const std::uint64_t capped = std::min(doubled, to_count(timing.backoff_cap));
    const std::uint64_t half = capped / 2;
    const std::uint64_t delay = half + random.next_u64() % (capped - half + 1);
    return Millis(static_cast<Millis::rep>(delay));
}

namespace reconnect_backoff {

asio::awaitable<void> sleep_until_retry_or_shutdown_with_progress(Millis delay, ShutdownFlag shutdown,
                                                                  ProgressCallback progress, Timing timing,
                                                                  const Clock& clock) {
    const auto start = clock.steady_now();
    const auto deadline = delay > SteadyTime::max() - start ? SteadyTime::max() : start + delay;
    for (;;) {
        if (shutdown_requested(shutdown)) co_return;
        if (progress) progress();
        const auto now = clock.steady_now();
        if (now >= deadline) co_return;
        const auto step_end = timing.wait_step > deadline - now ? deadline : now + timing.wait_step;
        // Only cancellation fails a wait; the awaiting operation is then being abandoned.
        if (!co_await wait_until(clock, step_end)) co_return;
    }
}

}  // namespace reconnect_backoff

asio::awaitable<void> wait_before_reconnect(std::uint32_t& counter, ShutdownFlag shutdown,
                                            ProgressTimestamp progress, const Clock& clock, RandomSource& random,
                                            Timing timing) {
    const Millis delay = backoff_delay(counter, random, timing);
    err_line("AGENT_RECONNECT_BACKOFF attempt={} delay_ms={}", counter, delay.count());
    // A named callback, not a temporary in the co_await expression: g++ 12 destroys such
    // temporaries twice, releasing the shared timestamp early.
    reconnect_backoff::ProgressCallback store = [progress, &clock] { store_progress(progress, clock); };
    co_await reconnect_backoff::sleep_until_retry_or_shutdown_with_progress(delay, shutdown, store, timing, clock);
}

}  // namespace quarvel::agent
