// The one place where a serving session waits: for the first of its heartbeat tick, its
// recovery tick, a task worker's ending or a short idle pause. When several are ready at
// once, one is chosen at random so that none can starve the others.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "run/task_workers.hpp"

namespace quarvel::agent {

// A periodic tick that skips missed ticks: a late tick is followed by the next one on the
// regular schedule, never by a burst.
class Interval {
public:
    Interval() = default;
    // The first tick is due at `start`. A period under a millisecond counts as one, so that
    // catching up never divides by zero.
    Interval(SteadyTime start, Millis period) : next_(start), period_(std::max(period, Millis(1))) {}

    SteadyTime due() const { return next_; }
    bool ready(SteadyTime now) const { return now >= next_; }
    // Takes the tick that is due and schedules the next one after `now`.
    void consume(SteadyTime now);
    // The next tick no later than `at`; the schedule goes on from the tick taken then.
    void bring_forward(SteadyTime at) { next_ = std::min(next_, at); }

private:
    SteadyTime next_{};
    Millis period_{1};
};

enum class LoopEvent { RecoveryTick, HeartbeatTick, WorkerEnded, Idle };

struct LoopWaitInputs {
    Interval* heartbeat = nullptr;
    Interval* recovery = nullptr;  // nullptr while no recovery is pending
    TaskWorkers* workers = nullptr;
    Millis idle_wait{50};
    const Clock* clock = system_clock().get();  // the time base of the intervals
};

// Waits for the first event and returns it. A tick returned is consumed; a worker ending is
// left for the caller to collect. Candidates ready together are chosen among at random.
boost::asio::awaitable<LoopEvent> wait_for_loop_event(LoopWaitInputs inputs, RandomSource& random);

}  // namespace quarvel::agent
