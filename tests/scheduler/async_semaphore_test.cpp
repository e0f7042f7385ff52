/*
 * Exercises the semaphore through permits that are taken up front, so that later waits have to
 * queue. Releasing a unit hands its permit to a queued wait, but the callback runs only once the
 * io_context is run. State is therefore checked between the release, the cancellation and the run,
 * since the order of those three decides who ends up with the permit. All of it happens on one
 * thread, with no timing involved.
 */
#include "scheduler/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

namespace quarvel::agent {
namespace {

using boost::system::error_code;

// The outcome of one callback-style wait.
struct Outcome {
    bool done = false;
    error_code error;
    SemaphoreUnit unit;
};

// The callback keeps only a reference, so the Outcome must stay alive and in place until the
// callback has run or been destroyed. Moving the unit into the Outcome keeps the permit held after
// the callback returns, until the test resets it.
auto record(Outcome& outcome) {
    return [&outcome](error_code error, SemaphoreUnit unit) {
        outcome.done = true;
        outcome.error = error;
        outcome.unit = std::move(unit);
    };
}

TEST(AsyncSemaphore, PermitsPassToWaitersInArrivalOrderAndNewcomersDoNotOvertake) {
    boost::asio::io_context io;
    auto semaphore = AsyncSemaphore::create(1);
    auto held = semaphore->try_acquire();
    ASSERT_TRUE(held);

    // Sized before any wait starts, because the callbacks hold references to the elements and a
    // reallocation would leave them dangling.
    std::vector<Outcome> waits(3);
    for (auto& wait : waits) semaphore->async_acquire(boost::asio::bind_executor(io, record(wait)));
    // Nothing is ready yet, so run() has to return with all three waits still queued; waits that
    // counted as outstanding work would block it here. Running out of work leaves the context
    // stopped, and without restart() the later run() calls would return at once.
    io.run();
    io.restart();
    EXPECT_EQ(semaphore->waiting(), 3u);
    for (const auto& wait : waits) EXPECT_FALSE(wait.done);

    for (std::size_t turn = 0; turn < waits.size(); ++turn) {
        SCOPED_TRACE(turn);
        // Turn 0 releases the permit taken at the start, and later turns release the one the
        // previous waiter received. On turn 1, for example, waits[0] gives up its unit and
        // waits[1] completes, while waits[2] stays pending.
        if (turn == 0) held.reset(); else waits[turn - 1].unit.reset();
        // The permit goes straight to the queue head, so it is never free for a newcomer.
        EXPECT_FALSE(semaphore->try_acquire());
        io.run();
        io.restart();
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i].done, i <= turn) << i;
        EXPECT_FALSE(waits[turn].error);
        EXPECT_TRUE(waits[turn].unit);
    }
    waits.back().unit.reset();
    EXPECT_EQ(semaphore->available(), 1u);
    EXPECT_EQ(semaphore->waiting(), 0u);
}

TEST(AsyncSemaphore, ACancelledWaitLeavesTheQueueWithoutAPermit) {
    boost::asio::io_context io;
    auto semaphore = AsyncSemaphore::create(1);
    auto held = semaphore->try_acquire();
    boost::asio::cancellation_signal cancel;
    Outcome cancelled, next;
    semaphore->async_acquire(boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::bind_executor(io, record(cancelled))));
    semaphore->async_acquire(boost::asio::bind_executor(io, record(next)));

    // Emitted while the first permit is still held, so the wait is certain to be in the queue and
    // not yet served.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    io.restart();
    EXPECT_TRUE(cancelled.done);
    EXPECT_EQ(cancelled.error, semaphore_wait_cancelled());
    EXPECT_FALSE(cancelled.unit);
    EXPECT_EQ(semaphore->waiting(), 1u);

    // The released permit skips the cancelled wait.
    held.reset();
    io.run();
    EXPECT_TRUE(next.done);
    EXPECT_TRUE(next.unit);
    next.unit.reset();
    EXPECT_EQ(semaphore->available(), 1u);
}

TEST(AsyncSemaphore, ACancellationAfterTheHandOverKeepsThePermit) {
    boost::asio::io_context io;
    auto semaphore = AsyncSemaphore::create(1);
    auto held = semaphore->try_acquire();
    boost::asio::cancellation_signal cancel;
    Outcome wait;
    semaphore->async_acquire(boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::bind_executor(io, record(wait))));
    held.reset();  // handed over; the completion is queued but has not run
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    EXPECT_FALSE(wait.error);
    EXPECT_TRUE(wait.unit);
    EXPECT_EQ(semaphore->available(), 0u);
    wait.unit.reset();
    EXPECT_EQ(semaphore->available(), 1u);
}

TEST(AsyncSemaphore, AHandOverThatNeverRunsGivesThePermitBack) {
    auto semaphore = AsyncSemaphore::create(1);
    auto held = semaphore->try_acquire();
    bool ran = false;
    {
        // The context lives in an inner scope, while the semaphore and the flag outlive it.
        // Destroying an io_context destroys its queued handlers without calling them, so the unit
        // stored in the completion is the only thing left to return the permit.
        boost::asio::io_context io;
        semaphore->async_acquire(boost::asio::bind_executor(io, [&ran](error_code, SemaphoreUnit) { ran = true; }));
        held.reset();
        EXPECT_EQ(semaphore->available(), 0u);
    }  // the context goes away with the completion still queued
    EXPECT_FALSE(ran);
    EXPECT_EQ(semaphore->available(), 1u);
    // The unit obtained here is a temporary, released again at the end of the statement.
    EXPECT_TRUE(semaphore->try_acquire());
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquisitionsButHeldPermitsStillReturn) {
    boost::asio::io_context io;
    auto semaphore = AsyncSemaphore::create(2);
    auto first = semaphore->try_acquire();
    auto second = semaphore->try_acquire();
    Outcome queued, late;
    semaphore->async_acquire(boost::asio::bind_executor(io, record(queued)));
    // One wait is queued before the close and one is started after it; both must end with the same
    // error, and both through the executor.
    semaphore->close();
    semaphore->async_acquire(boost::asio::bind_executor(io, record(late)));
    io.run();
    for (const auto* outcome : {&queued, &late}) {
        EXPECT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, semaphore_closed());
        EXPECT_FALSE(outcome->unit);
    }
    first.reset();
    second.reset();
    EXPECT_EQ(semaphore->available(), 2u);
    // Two permits are free at this point, so the refusal comes from the closed state and not from
    // the count.
    EXPECT_FALSE(semaphore->try_acquire());
}

}  // namespace
}  // namespace quarvel::agent
