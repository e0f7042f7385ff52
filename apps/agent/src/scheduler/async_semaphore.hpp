// A fair asynchronous counting semaphore for coroutines: waiters queue in arrival order, a
// wait never blocks a thread, a cancelled wait leaves the queue without taking a permit, and
// closing fails every wait. A permit is a move-only SemaphoreUnit that gives itself back when
// destroyed, from any thread. A semaphore of one permit serves as an asynchronous lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace quarvel::agent {

class AsyncSemaphore;

// One permit of an AsyncSemaphore; empty when default-constructed or moved from.
class SemaphoreUnit {
public:
    SemaphoreUnit() = default;
    SemaphoreUnit(SemaphoreUnit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
    SemaphoreUnit& operator=(SemaphoreUnit&& other) noexcept;
    SemaphoreUnit(const SemaphoreUnit&) = delete;
    SemaphoreUnit& operator=(const SemaphoreUnit&) = delete;
    ~SemaphoreUnit() { reset(); }

    explicit operator bool() const noexcept { return semaphore_ != nullptr; }
    // Gives the permit back now (to the oldest waiter, if any).
    void reset() noexcept;

private:
    friend class AsyncSemaphore;
    explicit SemaphoreUnit(std::shared_ptr<AsyncSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
    std::shared_ptr<AsyncSemaphore> semaphore_;
};

// How a wait ends without a permit.
inline boost::system::error_code semaphore_wait_cancelled() { return boost::asio::error::operation_aborted; }
inline boost::system::error_code semaphore_closed() { return boost::asio::error::shut_down; }

namespace detail {

// A queued wait with its completion handler erased.
struct PendingSemaphoreWait {
    explicit PendingSemaphoreWait(std::uint64_t wait_id) : id(wait_id) {}
    virtual ~PendingSemaphoreWait() = default;
    // Hands the outcome to the handler's executor; never runs the handler inline.
    virtual void complete(boost::system::error_code ec, SemaphoreUnit unit) = 0;
    std::uint64_t id;
};

template <class Handler>
struct SemaphoreCompletion {
    Handler handler;
    boost::system::error_code ec;
    // Declared last so it is destroyed first: a completion dropped unrun (its executor shut
    // down) gives the permit back while whatever the handler keeps alive still lives.
    SemaphoreUnit unit;

    void operator()() {
        // The wait is over: a later cancellation must not reach this semaphore any more.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(unit));
    }
};

template <class Handler>
class PendingSemaphoreWaitFor final : public PendingSemaphoreWait {
public:
    PendingSemaphoreWaitFor(std::uint64_t wait_id, Handler handler)
        : PendingSemaphoreWait(wait_id), handler_(std::move(handler)) {}

    void complete(boost::system::error_code ec, SemaphoreUnit unit) override {
        auto executor = boost::asio::get_associated_executor(handler_);
        boost::asio::post(executor, SemaphoreCompletion<Handler>{std::move(handler_), ec, std::move(unit)});
    }

private:
    Handler handler_;
};

}  // namespace detail

// Always owned by a shared_ptr (create()): permits and pending waits keep it alive.
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
public:
    // Completion: no error and a permit; semaphore_wait_cancelled() or semaphore_closed() and
    // an empty unit.
    using Signature = void(boost::system::error_code, SemaphoreUnit);

    static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A permit at once, or an empty unit. Succeeds only when nobody waits, so that a newcomer
    // never overtakes the queue.
    SemaphoreUnit try_acquire();

    // Waits for a permit in arrival order. Any cancellation type delivered through the
    // handler's cancellation slot ends the wait with semaphore_wait_cancelled(), unless the
    // permit was already handed over, in which case the wait completes with it.
    template <class CompletionToken>
    auto async_acquire(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [self = shared_from_this()](auto handler) {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::uint64_t id = self->next_wait_id();
                // Installed before the wait is visible to releasing threads, so that a
                // cancellation can always find it.
                if (slot.is_connected()) slot.template emplace<CancelWait>(self->weak_from_this(), id);
                self->start_wait(std::make_unique<detail::PendingSemaphoreWaitFor<Handler>>(id, std::move(handler)));
            },
            token);
    }

    // Fails every queued wait and every later acquisition with semaphore_closed(). Permits
    // already held stay valid and are still given back.
    void close();

    bool closed() const;
    std::size_t available() const;
    std::size_t waiting() const;

private:
    friend class SemaphoreUnit;

    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

    struct CancelWait {
        // A constructor, not aggregate initialisation: the slot builds it with parentheses.
        CancelWait(std::weak_ptr<AsyncSemaphore> target, std::uint64_t wait_id)
            : semaphore(std::move(target)), id(wait_id) {}
        std::weak_ptr<AsyncSemaphore> semaphore;
        std::uint64_t id;
        void operator()(boost::asio::cancellation_type type) const {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto alive = semaphore.lock()) alive->cancel_wait(id);
        }
    };

    std::uint64_t next_wait_id();
    void start_wait(std::unique_ptr<detail::PendingSemaphoreWait> wait);
    void cancel_wait(std::uint64_t id);
    void release() noexcept;

    mutable std::mutex mutex_;
    std::size_t available_;
    bool closed_ = false;
    std::uint64_t next_id_ = 0;
    std::deque<std::unique_ptr<detail::PendingSemaphoreWait>> waiters_;
};

}  // namespace quarvel::agent
