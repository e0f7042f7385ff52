// The agent's task scheduler: a global cap on running tasks, a smaller cap on process tasks,
// and mutual exclusion per browser, workspace key, session key and for unclassified tools.
// It also carries the admission limit, the number of task workers the run loop may hold.
// Copies share one scheduler; every member is safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quarvel/core/result.hpp"
#include "scheduler/async_semaphore.hpp"
#include "scheduler/resource_domain.hpp"

namespace quarvel::agent {

namespace detail {
struct SchedulerState;
}

// What a worker holds while its task runs: a slot, a process permit for Process tasks, and
// the lane or key lock of its domain. Destroying it (on any thread) gives all of them back
// and lowers the running count.
class SchedulerPermit {
public:
    SchedulerPermit(SchedulerPermit&& other) noexcept = default;
    SchedulerPermit& operator=(SchedulerPermit&& other) noexcept;
    SchedulerPermit(const SchedulerPermit&) = delete;
    SchedulerPermit& operator=(const SchedulerPermit&) = delete;
    ~SchedulerPermit() { release(); }

private:
    friend class AgentScheduler;
    SchedulerPermit(std::shared_ptr<detail::SchedulerState> state, SemaphoreUnit slot, SemaphoreUnit process,
                    SemaphoreUnit lane);
    void release() noexcept;

    std::shared_ptr<detail::SchedulerState> state_;  // empty once moved from
    SemaphoreUnit slot_;
    SemaphoreUnit process_;
    SemaphoreUnit lane_;
};

inline constexpr std::string_view scheduler_closed_error = "scheduler closed";
inline constexpr std::string_view process_scheduler_closed_error = "process scheduler closed";
// The result of an acquire whose coroutine was cancelled while it waited.
inline constexpr std::string_view scheduler_acquire_cancelled_error = "scheduler acquire cancelled";

// A handle: const members still act on the shared scheduler, as a shared_ptr's would.
class AgentScheduler {
public:
    // clamp(hard_limit, 1, 64) slots; clamp(process_concurrency, 1, slots) process permits;
    // the admission limit starts at the slot count.
    AgentScheduler(std::uint64_t hard_limit, std::uint64_t process_concurrency);

    // Stores clamp(value, 1, hard_limit()) and returns the previous admission limit.
    std::uint64_t set_admission_limit(std::uint64_t value) const;

    std::uint64_t running() const;    // workers holding a permit
    std::uint64_t queued() const;     // workers waiting in acquire
    std::uint64_t admission_limit() const;
    std::uint64_t hard_limit() const;
    std::uint64_t process_concurrency() const;
    // Workspace and session locks kept now: held or waited for, or not yet swept.
    std::size_t key_locks() const;

    // Waits, in arrival order at each step, for a slot, then the domain's process permit,
    // lane or key lock. Errors: "scheduler closed" (slot, lane or key lock),
    // "process scheduler closed" (process permit), or scheduler_acquire_cancelled_error when
    // the awaiting coroutine is cancelled; a cancelled or failed wait holds nothing.
    boost::asio::awaitable<Result<SchedulerPermit>> acquire(ResourceDomain domain) const;

    // Fails every waiting and later acquire; permits already held stay valid. Called when
    // the agent stops, so that abandoned waiters end before the runtime goes away.
    void close() const;

private:
    static boost::asio::awaitable<Result<SchedulerPermit>> acquire_from(std::shared_ptr<detail::SchedulerState> state,
                                                                        ResourceDomain domain);

    std::shared_ptr<detail::SchedulerState> state_;
};

}  // namespace quarvel::agent
