#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

namespace quarvel::agent {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      io_(static_cast<int>(max_threads_)),
      keep_running_(std::in_place, io_.get_executor()) {}

BlockingPool::~BlockingPool() {
    keep_running_.reset();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

void BlockingPool::job_started() {
    std::lock_guard lock(mutex_);
    ++jobs_;
    // Every started thread is busy with an earlier job: this one needs another.
    if (jobs_ <= threads_.size() || threads_.size() >= max_threads_) return;
    try {
        threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
        // The job waits for a thread already running; with none at all it could never run.
        if (threads_.empty()) {
            --jobs_;
            throw;
        }
    }
}

void BlockingPool::job_finished() {
    std::lock_guard lock(mutex_);
    --jobs_;
}

std::size_t BlockingPool::threads_started() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace quarvel::agent
