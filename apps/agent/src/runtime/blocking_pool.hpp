// The runtime's blocking pool: file-system work with flushes, component processes and other
// calls that may block run here, so the runtime's own threads only ever wait on events.
//
//   auto store = [&] { return store_pending_completion(root, record); };
//   auto outcome = co_await run_blocking(pool, std::move(store));
//
// Name the job before the await: g++ 12 destroys a temporary lambda argument of an awaited
// call twice. The awaiting coroutine resumes on its own executor. References captured by the job stay
// valid because the caller is suspended until the job returns.
//
// Threads start when jobs need them, up to the pool's size, and then stay: an agent holds only
// as many as its busiest moment needed, not one per task it might ever run.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::agent {

class BlockingPool {
public:
    using executor_type = boost::asio::io_context::executor_type;

    explicit BlockingPool(std::size_t max_threads);
    // Lets running and queued jobs finish (unless stopped), then joins every thread.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type executor() { return io_.get_executor(); }
    // Lets running jobs finish and starts no new ones.
    void stop() { io_.stop(); }

    // Bracket every job: job_started before it is posted, so that a thread is free for it
    // whenever the pool may still grow; job_finished once it has run.
    void job_started();
    void job_finished();

    std::size_t threads_started() const;

private:
    const std::size_t max_threads_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<executor_type>> keep_running_;
    mutable std::mutex mutex_;
    std::size_t jobs_ = 0;  // posted and not yet finished
    std::vector<std::thread> threads_;
};

// Runs `job` on the pool and returns its value; an exception thrown by the job is rethrown
// in the awaiting coroutine.
template <class F>
auto run_blocking(BlockingPool& pool, F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    // Counted as finished however the job ends.
    struct Finished {
        BlockingPool& pool;
        ~Finished() { pool.job_finished(); }
    };
    pool.job_started();
    // Named, not a temporary: g++ 12 destroys a temporary lambda inside co_await twice.
    if constexpr (std::is_void_v<T>) {
        auto work = [&pool, job = std::move(job)]() mutable -> boost::asio::awaitable<void> {
            Finished finished{pool};
            job();
            co_return;
        };
        co_await boost::asio::co_spawn(pool.executor(), std::move(work), boost::asio::use_awaitable);
    } else {
        // Carried in an optional: the spawn's completion needs a default-constructible value.
        auto work = [&pool, job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<T>> {
            Finished finished{pool};
            co_return std::optional<T>(job());
        };
        auto value = co_await boost::asio::co_spawn(pool.executor(), std::move(work), boost::asio::use_awaitable);
        co_return std::move(*value);
    }
}

// Destroys `value` on the pool. Freeing a large tree (a result of a million JSON nodes takes a
// tenth of a second) must not hold the runtime's threads, where the run loop's strand runs.
template <class T>
boost::asio::awaitable<void> release_on_pool(BlockingPool& pool, T value) {
    auto release = [held = std::move(value)]() mutable { T gone = std::move(held); };
    co_await run_blocking(pool, std::move(release));
}

}  // namespace quarvel::agent
