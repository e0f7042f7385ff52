// The one test clock. Wall time is the system's unless the test sets it, and moves on by what
// the test adds; monotonic time is the system's plus what the test adds. So waits still end on
// their own, a test can jump over a long period (a minute-long session, a whole backoff) at
// once, and a test that needs an exact reading sets the wall time and reads it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "config/timing.hpp"

namespace quarvel::testing {

class ManualClock final : public agent::Clock {
public:
    ManualClock() = default;
    // Wall time fixed at `wall_ms` until the test moves it.
    explicit ManualClock(std::uint64_t wall_ms) { set(wall_ms); }

    std::uint64_t now_millis() const override {
        const std::uint64_t base = fixed_.load() ? wall_ms_.load() : agent::system_clock()->now_millis();
        return base + static_cast<std::uint64_t>(offset_ms_.load());
    }
    agent::SteadyTime steady_now() const override {
        return agent::system_clock()->steady_now() + agent::Millis(offset_ms_.load());
    }
    // A jump must end the waits it passes at once, not when their real time is up.
    std::optional<agent::Millis> wait_step() const override { return agent::Millis(1); }

    // Fixes the wall time at `wall_ms` (what the test added so far is dropped from it).
    void set(std::uint64_t wall_ms) {
        wall_ms_ = wall_ms - static_cast<std::uint64_t>(offset_ms_.load());
        fixed_ = true;
    }
    // Moves both times on.
    void advance(agent::Millis by) { offset_ms_ += by.count(); }

private:
    std::atomic<bool> fixed_{false};
    std::atomic<std::uint64_t> wall_ms_{0};
    std::atomic<agent::Millis::rep> offset_ms_{0};
};

}  // namespace quarvel::testing
