// The blocking pool starts a thread only when every started one is busy, up to its size, and
// keeps the threads it started; jobs beyond its size wait for one of them.
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarvel/testing/run_async.hpp"
#include "runtime/blocking_pool.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using testing::run_async;

// Runs `jobs` blocking jobs at once from coroutines on two io threads and waits for them all.
template <class Job>
void run_together(BlockingPool& pool, int jobs, Job job) {
    asio::io_context io(2);
    for (int i = 0; i < jobs; ++i) {
        asio::co_spawn(
            io,
            [&pool, job]() -> asio::awaitable<void> {
                auto work = job;
                co_await run_blocking(pool, std::move(work));
            },
            asio::detached);
    }
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
}

TEST(BlockingPool, StartsNoThreadBeforeAJobAndOneForJobsInTurn) {
    BlockingPool pool(8);
    EXPECT_EQ(pool.threads_started(), 0u);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto job = [n] { return n * 2; };
        EXPECT_EQ(run_async(1, run_blocking(pool, std::move(job))), n * 2);
        EXPECT_EQ(pool.threads_started(), 1u);
    }
}

TEST(BlockingPool, RunsAsManyJobsAtOnceAsNeededAndKeepsTheThreads) {
    BlockingPool pool(8);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each job returns only once all three are inside at the same time.
        std::latch all_inside(3);
        run_together(pool, 3, [&all_inside] { all_inside.arrive_and_wait(); });
        EXPECT_EQ(pool.threads_started(), 3u);
    }
}

TEST(BlockingPool, JobsBeyondItsSizeWaitForAThread) {
    BlockingPool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, peak = 0;
    bool released = false;
    std::atomic<int> done{0};
    std::thread releaser([&] {
        // Lets the jobs go once two of them hold both threads.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 2; });
        released = true;
        changed.notify_all();
    });
    run_together(pool, 5, [&] {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++done;
    });
    releaser.join();
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(BlockingPool, AJobsExceptionReachesTheAwaitingCoroutine) {
    BlockingPool pool(1);
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    try {
        run_async(1, run_blocking(pool, std::move(job)));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
    // The pool still serves the next job on the same thread.
    auto next = [] { return 7; };
    EXPECT_EQ(run_async(1, run_blocking(pool, std::move(next))), 7);
    EXPECT_EQ(pool.threads_started(), 1u);
}

}  // namespace
}  // namespace quarvel::agent
