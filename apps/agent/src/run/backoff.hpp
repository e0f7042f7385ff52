// The wait between connection attempts: a delay that doubles with each consecutive failure up
// to a cap, drawn from the upper half of that capped delay so devices do not reconnect in step,
// and a sleep that notices a shutdown request and keeps the progress timestamp fresh.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "runtime/progress.hpp"

namespace quarvel::agent {

// One backoff step. Reads the attempt counter c, stores c + 1 (saturating at 2^32 - 1), and
// returns a delay drawn uniformly from [D / 2, D], where
// D = min(backoff_base * 2^min(c, 4), backoff_cap).
Millis backoff_delay(std::uint32_t& counter, RandomSource& random, const Timing& timing);

namespace reconnect_backoff {

using ProgressCallback = std::function<void()>;

// Completes when `delay` has passed on `clock`'s monotonic time or the shutdown flag is set. The
// flag is checked and `progress` called before every step of at most `timing.wait_step`; a
// shutdown already pending returns at once, without calling `progress`. Callers look at the
// flag themselves afterwards. Also ends early if the awaiting operation is cancelled. `clock`
// must outlive the returned awaitable.
boost::asio::awaitable<void> sleep_until_retry_or_shutdown_with_progress(Millis delay, ShutdownFlag shutdown,
                                                                         ProgressCallback progress, Timing timing,
                                                                         const Clock& clock);

}  // namespace reconnect_backoff

// The reconnect wait: one `backoff_delay` step, the line
// "AGENT_RECONNECT_BACKOFF attempt={counter after} delay_ms={delay}" on stderr (written even
// when a shutdown is already pending), then the sleep above with a progress callback that
// stores `clock.now_millis()` in `progress`. `counter`, `clock` and `random` must outlive the
// returned awaitable (await it at once).
boost::asio::awaitable<void> wait_before_reconnect(std::uint32_t& counter, ShutdownFlag shutdown,
                                                   ProgressTimestamp progress, const Clock& clock,
                                                   RandomSource& random, Timing timing);

}  // namespace quarvel::agent
