// The two values the run loop shares with its helper tasks: the shutdown flag, set once by the
// signal listener, and the progress timestamp that the watchdog reads to tell whether the
// loop is still moving. Both are lock-free atomics shared by reference counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/timing.hpp"

namespace quarvel::agent {

// False at start; set to true once, when SIGTERM or SIGINT arrives.
using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;
// Milliseconds since the Unix epoch of the run loop's latest sign of progress.
using ProgressTimestamp = std::shared_ptr<std::atomic<std::uint64_t>>;

inline ShutdownFlag make_shutdown_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline ProgressTimestamp make_progress_timestamp(std::uint64_t millis = 0) {
    return std::make_shared<std::atomic<std::uint64_t>>(millis);
}

inline bool shutdown_requested(const ShutdownFlag& flag) { return flag->load(); }

inline void store_progress(const ProgressTimestamp& progress, const Clock& clock) {
    progress->store(clock.now_millis());
}

}  // namespace quarvel::agent
