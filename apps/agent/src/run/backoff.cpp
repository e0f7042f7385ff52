#include "run/backoff.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                                                                  ProgressCallback progress, Timing timing) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (shutdown_requested(shutdown)) co_return;
        if (progress) progress();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return;
        const auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(remaining, timing.wait_step));
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Only cancellation fails a timer wait; the awaiting operation is then being abandoned.
        if (error) co_return;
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
    co_await reconnect_backoff::sleep_until_retry_or_shutdown_with_progress(delay, shutdown, store, timing);
}

}  // namespace quarvel::agent
