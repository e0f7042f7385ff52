// The runtime's blocking pool: file-system work with flushes, component processes and other
// calls that may block run here, so the runtime's own threads only ever wait on events.
//
//   auto store = [&] { return store_pending_completion(root, record); };
//   auto outcome = co_await run_blocking(pool, std::move(store));
//
// Name the job before the await: g++ 12 destroys a temporary lambda argument of an awaited
// call twice. The awaiting coroutine resumes on its own executor. References captured by the job stay
// valid because the caller is suspended until the job returns.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::agent {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    // Lets running jobs finish and starts no new ones.
    void stop() { pool_.stop(); }

private:
    boost::asio::thread_pool pool_;
};

// Runs `job` on the pool and returns its value; an exception thrown by the job is rethrown
// in the awaiting coroutine.
template <class F>
auto run_blocking(BlockingPool& pool, F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    // Named, not a temporary: g++ 12 destroys a temporary lambda inside co_await twice.
    if constexpr (std::is_void_v<T>) {
        auto work = [job = std::move(job)]() mutable -> boost::asio::awaitable<void> {
            job();
            co_return;
        };
        co_await boost::asio::co_spawn(pool.executor(), std::move(work), boost::asio::use_awaitable);
    } else {
        // Carried in an optional: the spawn's completion needs a default-constructible value.
        auto work = [job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<T>> {
            co_return std::optional<T>(job());
        };
        auto value = co_await boost::asio::co_spawn(pool.executor(), std::move(work), boost::asio::use_awaitable);
        co_return std::move(*value);
    }
}

}  // namespace quarvel::agent
