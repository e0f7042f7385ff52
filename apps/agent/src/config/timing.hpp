// The seams through which time and chance reach the agent: a clock, a random source and one
// struct of every waiting constant. Production uses the defaults; tests pass short timings,
// a seeded random source or a clock of their own, and never wait for production periods.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quarvel::agent {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Timing {
    // Connection loop.
    Millis not_approved_pause{2000};      // after a "not approved" connect answer
    Millis retained_failure_pause{500};   // after a transport failure that keeps the session
    Millis idle_wait{50};                 // longest wait between two polls with free capacity
    Millis streak_window{8000};           // a failure streak is kept only within this window
    Millis long_session{60000};           // a session this long resets the reconnect counter
    Millis min_heartbeat_interval{500};   // floor of the Gateway's heartbeat interval
    Millis max_heartbeat_interval{std::chrono::hours(24)};  // and its ceiling

    // Reconnect backoff.
    Millis backoff_base{2000};
    Millis backoff_cap{30000};
    Millis wait_step{250};                // shutdown is noticed and progress stored this often

    // Storing a finished task's outcome that the file system refused: the first pause before
    // the next try, doubling up to the cap.
    Millis outcome_store_retry{100};
    Millis outcome_store_retry_cap{5000};

    // Completion recovery and restart reconciliation.
    Millis recovery_interval{5000};
    Millis reconciliation_keepalive{4000};
    // A session history this long is relieved at the next connect, well before its limit of
    // 512 would stop every claim (a count, not a time, but a constant tests shorten all the same).
    std::size_t session_history_relief{448};

    // Watchdog: the shortest notification period.
    Millis watchdog_min_period{1000};

    // Gateway requests of the run loop.
    Millis runtime_connect_timeout{3000};
    Millis runtime_request_timeout{5000};

    // Cancellation signalling: the process component's call limit.
    Millis cancellation_call_limit{2000};

    // Loopback console.
    Millis console_session_wait_step{100};  // pause between session reads after a Gateway 401 (10 at most)
    Millis console_request_limit{10000};    // a client has this long to send one whole request, idle included
    Millis console_response_limit{10000};   // and this long to take the answer
};

// The Gateway's `heartbeat_interval_ms` kept within [min_heartbeat_interval,
// max_heartbeat_interval] before any arithmetic: a huge value must neither overflow a time
// point nor make the period zero.
Millis heartbeat_period(std::uint64_t gateway_interval_ms, const Timing& timing);

// Wall-clock and monotonic time. Every reading of either and every wait of the agent goes
// through a Clock (waits through config/clock_wait.hpp), so a test can move time on.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch; 0 before it.
    virtual std::uint64_t now_millis() const = 0;
    virtual SteadyTime steady_now() const = 0;
    // The longest a wait sleeps before it reads this clock again; none when the clock moves
    // only with the system's monotonic time, so one sleep to the deadline is exact.
    virtual std::optional<Millis> wait_step() const { return std::nullopt; }
};

// The system clocks.
std::shared_ptr<const Clock> system_clock();

// Uniform 64-bit draws. Not required to be thread-safe: each owner keeps its own.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint64_t next_u64() = 0;
};

// Bytes 8 to 15 of a fresh version 4 UUID, read big-endian.
std::unique_ptr<RandomSource> uuid_random_source();
// A deterministic source for tests.
std::unique_ptr<RandomSource> seeded_random_source(std::uint64_t seed);

}  // namespace quarvel::agent
