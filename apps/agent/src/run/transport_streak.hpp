// The transport-failure streak of one session, shared by the cancellation poll, the task poll
// and the tick heartbeat: a passing network problem keeps the session for a little while, a
// lasting one ends it so the agent reconnects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "config/timing.hpp"

namespace quarvel::agent {

class TransportStreak {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Counts one more failure (saturating at 255) and says whether the session is retained:
    // at most two failures, the first of them less than `window` ago.
    bool record_failure(TimePoint now, Millis window) {
        const std::uint8_t previous = count_;
        if (count_ < 255) ++count_;
        if (!first_failure_) first_failure_ = now;
        return previous <= 1 && now - *first_failure_ < window;
    }

    void clear() {
        count_ = 0;
        first_failure_.reset();
    }

    bool active() const { return count_ > 0; }
    std::uint8_t count() const { return count_; }

private:
    std::uint8_t count_ = 0;
    std::optional<TimePoint> first_failure_;
};

}  // namespace quarvel::agent
