/*
 * Moves permits between a free counter and a queue of waits, with every change made under the
 * semaphore's mutex. A wait that finds no free permit is queued, and whichever of release,
 * cancel_wait or close takes it out of the queue also completes it, so two of them cannot settle
 * the same wait. Outcomes are delivered after the mutex is let go.
 */
#include "scheduler/async_semaphore.hpp"

#include <algorithm>

namespace quarvel::agent {

SemaphoreUnit& SemaphoreUnit::operator=(SemaphoreUnit&& other) noexcept {
    if (this != &other) {
        reset();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void SemaphoreUnit::reset() noexcept {
    // Emptying the member first makes a second reset do nothing, and the local pointer keeps the
    // semaphore alive until release returns.
    if (auto semaphore = std::move(semaphore_)) semaphore->release();
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

SemaphoreUnit AsyncSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (closed_ || available_ == 0 || !waiters_.empty()) return {};
    --available_;
    return SemaphoreUnit(shared_from_this());
}

std::uint64_t AsyncSemaphore::next_wait_id() {
    std::lock_guard lock(mutex_);
    return next_id_++;
}

void AsyncSemaphore::start_wait(std::unique_ptr<detail::PendingSemaphoreWait> wait) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        wait->complete(semaphore_closed(), {});
        return;
    }
    // Checked again because a permit may have come back since the caller's failed try_acquire;
    // queued now, the wait would have no release to wake it.
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        lock.unlock();
        wait->complete({}, SemaphoreUnit(shared_from_this()));
        return;
    }
    waiters_.push_back(std::move(wait));
}

void AsyncSemaphore::cancel_wait(std::uint64_t id) {
    std::unique_ptr<detail::PendingSemaphoreWait> cancelled;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w->id == id; });
        // Not queued any more: the wait already has its outcome, which stands.
        if (found == waiters_.end()) return;
        cancelled = std::move(*found);
        waiters_.erase(found);
    }
    cancelled->complete(semaphore_wait_cancelled(), {});
}

void AsyncSemaphore::release() noexcept {
    std::unique_ptr<detail::PendingSemaphoreWait> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            // The count rises only when nobody waits. With one permit held and one waiter, a
            // release leaves available_ at 0 and the waiter becomes the holder.
            ++available_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The permit passes straight to the oldest waiter; completing outside the lock keeps a
    // cancellation or another release from waiting on a post.
    next->complete({}, SemaphoreUnit(shared_from_this()));
}

void AsyncSemaphore::close() {
    std::deque<std::unique_ptr<detail::PendingSemaphoreWait>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Once the queue is emptied here, a concurrent release finds no waiter and just counts its
        // permit.
        failed.swap(waiters_);
    }
    for (auto& wait : failed) wait->complete(semaphore_closed(), {});
}

bool AsyncSemaphore::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace quarvel::agent
