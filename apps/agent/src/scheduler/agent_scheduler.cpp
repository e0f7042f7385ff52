#include "scheduler/agent_scheduler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings.hpp"

namespace quarvel::agent {
namespace detail {

struct SchedulerState {
    // The locks of one kind of key. A lock nobody holds or waits for is dropped once the map
    // has grown to twice its size after the last sweep, so keys the Gateway names once each
    // (a new path per offer) cannot grow the agent's memory for the rest of its run.
    struct KeyLocks {
        std::map<std::string, std::shared_ptr<AsyncSemaphore>, std::less<>> locks;
        std::size_t sweep_at = min_sweep;
        static constexpr std::size_t min_sweep = 64;

        void sweep() {
            // Only the map holds such a lock, and a new holder can only come through the map,
            // under the mutex the caller holds: a later user of the key gets a fresh lock.
            std::erase_if(locks, [](const auto& entry) { return entry.second.use_count() == 1; });
            sweep_at = std::max(min_sweep, 2 * locks.size());
        }
    };

    SchedulerState(std::uint64_t slot_count, std::uint64_t process_count)
        : hard_limit(slot_count),
          process_concurrency(process_count),
          slots(AsyncSemaphore::create(slot_count)),
          process_slots(AsyncSemaphore::create(process_count)),
          browser_lane(AsyncSemaphore::create(1)),
          exclusive_lane(AsyncSemaphore::create(1)),
          admission_limit(slot_count) {}

    // The key's lock, created on first use. The map's mutex is held only for the lookup,
    // never while anyone waits for the key's lock.
    std::shared_ptr<AsyncSemaphore> key_lock(KeyLocks& keys, std::string_view key) {
        std::lock_guard lock(keys_mutex);
        auto found = keys.locks.find(key);
        if (found != keys.locks.end()) return found->second;
        if (keys.locks.size() >= keys.sweep_at) keys.sweep();
        auto created = AsyncSemaphore::create(1);
        if (closed) created->close();
        keys.locks.emplace(std::string(key), created);
        return created;
    }

    const std::uint64_t hard_limit;
    const std::uint64_t process_concurrency;
    const std::shared_ptr<AsyncSemaphore> slots;
    const std::shared_ptr<AsyncSemaphore> process_slots;
    const std::shared_ptr<AsyncSemaphore> browser_lane;
    const std::shared_ptr<AsyncSemaphore> exclusive_lane;

    std::mutex keys_mutex;
    KeyLocks workspace_locks;  // guarded by keys_mutex
    KeyLocks session_locks;    // guarded by keys_mutex
    bool closed = false;       // guarded by keys_mutex

    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> admission_limit;
};

}  // namespace detail

namespace {

using detail::SchedulerState;

// Counts a worker as queued for as long as it is inside acquire, on every way out: success,
// failure, cancellation, or destruction of the suspended coroutine.
class QueuedMark {
public:
    explicit QueuedMark(std::atomic<std::uint64_t>& queued) : queued_(queued) { queued_.fetch_add(1); }
    ~QueuedMark() { queued_.fetch_sub(1); }
    QueuedMark(const QueuedMark&) = delete;
    QueuedMark& operator=(const QueuedMark&) = delete;

private:
    std::atomic<std::uint64_t>& queued_;
};

std::shared_ptr<AsyncSemaphore> lane_for(SchedulerState& state, const ResourceDomain& domain) {
    switch (domain.kind) {
        case ResourceKind::Browser: return state.browser_lane;
        case ResourceKind::Exclusive: return state.exclusive_lane;
        case ResourceKind::Workspace: return state.key_lock(state.workspace_locks, domain.key);
        case ResourceKind::Session: return state.key_lock(state.session_locks, domain.key);
        case ResourceKind::ReadOnly:
        case ResourceKind::Process: return nullptr;
    }
    return state.exclusive_lane;
}

}  // namespace

SchedulerPermit::SchedulerPermit(std::shared_ptr<detail::SchedulerState> state, SemaphoreUnit slot,
                                 SemaphoreUnit process, SemaphoreUnit lane)
    : state_(std::move(state)), slot_(std::move(slot)), process_(std::move(process)), lane_(std::move(lane)) {}

SchedulerPermit& SchedulerPermit::operator=(SchedulerPermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        slot_ = std::move(other.slot_);
        process_ = std::move(other.process_);
        lane_ = std::move(other.lane_);
    }
    return *this;
}

void SchedulerPermit::release() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    // Reverse order of taking: the lane first, the slot last.
    lane_.reset();
    process_.reset();
    slot_.reset();
    state->running.fetch_sub(1);
}

AgentScheduler::AgentScheduler(std::uint64_t hard_limit, std::uint64_t process_concurrency) {
    auto slots = std::clamp<std::uint64_t>(hard_limit, 1, max_hard_limit);
    auto processes = std::clamp<std::uint64_t>(process_concurrency, 1, slots);
    state_ = std::make_shared<SchedulerState>(slots, processes);
}

std::uint64_t AgentScheduler::set_admission_limit(std::uint64_t value) const {
    return state_->admission_limit.exchange(std::clamp<std::uint64_t>(value, 1, state_->hard_limit));
}

std::uint64_t AgentScheduler::running() const { return state_->running.load(); }
std::uint64_t AgentScheduler::queued() const { return state_->queued.load(); }
std::uint64_t AgentScheduler::admission_limit() const { return state_->admission_limit.load(); }
std::uint64_t AgentScheduler::hard_limit() const { return state_->hard_limit; }
std::uint64_t AgentScheduler::process_concurrency() const { return state_->process_concurrency; }

std::size_t AgentScheduler::key_locks() const {
    std::lock_guard lock(state_->keys_mutex);
    return state_->workspace_locks.locks.size() + state_->session_locks.locks.size();
}

void AgentScheduler::close() const {
    std::vector<std::shared_ptr<AsyncSemaphore>> keyed;
    {
        std::lock_guard lock(state_->keys_mutex);
        state_->closed = true;
        for (auto* locks : {&state_->workspace_locks, &state_->session_locks})
            for (const auto& entry : locks->locks) keyed.push_back(entry.second);
    }
    state_->slots->close();
    state_->process_slots->close();
    state_->browser_lane->close();
    state_->exclusive_lane->close();
    for (const auto& lock : keyed) lock->close();
}

boost::asio::awaitable<Result<SchedulerPermit>> AgentScheduler::acquire(ResourceDomain domain) const {
    // The state is copied into the coroutine, so the wait and the permit stay valid even when
    // this AgentScheduler copy is gone before the wait ends.
    return acquire_from(state_, std::move(domain));
}

boost::asio::awaitable<Result<SchedulerPermit>> AgentScheduler::acquire_from(
    std::shared_ptr<detail::SchedulerState> state, ResourceDomain domain) {
    QueuedMark mark(state->queued);
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;

    // Taken in this order only (slot, process permit, lane or key lock), so that workers
    // cannot deadlock each other.
    std::array<SemaphoreUnit, 3> units;
    for (std::size_t step = 0; step < units.size(); ++step) {
        std::shared_ptr<AsyncSemaphore> semaphore;
        std::string_view closed_error = scheduler_closed_error;
        if (step == 0) {
            semaphore = state->slots;
        } else if (step == 1) {
            if (domain.kind != ResourceKind::Process) continue;
            semaphore = state->process_slots;
            closed_error = process_scheduler_closed_error;
        } else {
            semaphore = lane_for(*state, domain);
            if (!semaphore) continue;
        }

        units[step] = semaphore->try_acquire();
        if (units[step]) continue;
        // Checked before suspending: co_await of a cancelled coroutine would throw instead
        // of giving the error value.
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            co_return fail(std::string(scheduler_acquire_cancelled_error));
        auto [error, unit] = co_await semaphore->async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            co_return fail(std::string(error == semaphore_closed() ? closed_error : scheduler_acquire_cancelled_error));
        }
        units[step] = std::move(unit);
    }

    // Counted as running before it stops counting as queued, so running + queued never dips.
    state->running.fetch_add(1);
    co_return SchedulerPermit(std::move(state), std::move(units[0]), std::move(units[1]), std::move(units[2]));
}

}  // namespace quarvel::agent
