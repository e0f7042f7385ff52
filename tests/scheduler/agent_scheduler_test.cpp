/*
 * Exercises the scheduler's slots, process permits and per-key locks with real coroutines, on one
 * thread where order matters and on two where parallel access does. run_test() drives each
 * coroutine body, and Grab, busy_task() and acquire_now() are the ways a body asks for a permit:
 * held until told, held briefly, or expected at once. Tests wait on done(), queued() and running()
 * to learn that a state has been reached before they take the next step. A task that has its slot
 * but still waits for a permit or lock counts as queued, not as running, and many of the expected
 * numbers rest on that.
 */
#include "scheduler/agent_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

using Body = std::function<awaitable<void>(asio::io_context::executor_type)>;

// Runs the test body on a strand of a context served by `threads` threads; the workers it
// spawns run on the context itself, so with two threads they really run in parallel. With
// one thread, spawned workers start in spawn order and run until they first wait, which
// makes arrival order exact.
void run_test(unsigned threads, Body body) {
    asio::io_context io(static_cast<int>(threads));
    std::exception_ptr error;
    // A lambda coroutine reads its captures from the closure, not from its own frame. The closure
    // lives in this function's body parameter until the threads are done, so the captures stay
    // valid throughout. An exception is only stored here, because it has to be raised on the
    // calling thread.
    asio::co_spawn(asio::make_strand(io), body(io.get_executor()), [&error](std::exception_ptr e) { error = e; });
    std::vector<std::thread> helpers;
    // The calling thread is one of the servers, so the count starts at 1: two threads mean one
    // helper, and one thread means none.
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& helper : helpers) helper.join();
    // Rethrown only after the joins, since destroying a thread that is still joinable would
    // terminate the process.
    if (error) std::rethrow_exception(error);
}

void run_test(Body body) { run_test(2, std::move(body)); }

// Ends a held permit now.
void drop(Result<SchedulerPermit>& held) {
    // The permit moves into a local that ends with this statement. The Result itself still reports
    // success afterwards, so it must not be read as proof of a live permit.
    if (held) SchedulerPermit gone = std::move(*held);
}

// An acquire that should succeed at once; nothing when it is still waiting after two
// seconds (a leaked permit), so that such a fault fails the test instead of hanging it.
awaitable<std::optional<SchedulerPermit>> acquire_now(const AgentScheduler& scheduler, ResourceDomain domain) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(2s);
    // Whichever side finishes first cancels the other. Index 0 is the acquire and index 1 the
    // timer.
    auto outcome = co_await (scheduler.acquire(std::move(domain)) || timer.async_wait(use_awaitable));
    // An acquire that ends with an error also wins the race, so the index alone does not prove
    // that a permit was granted.
    if (outcome.index() != 0 || !std::get<0>(outcome).ok()) co_return std::nullopt;
    co_return std::move(*std::get<0>(outcome));
}

// Waits with short timers until `done` holds or five seconds pass.
awaitable<bool> eventually(std::function<bool()> done) {
    // Waiting on a timer gives the thread back between checks. A blocking sleep would stop the
    // very workers being waited for when there is only one thread.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !done(); ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(use_awaitable);
    }
    // Asks once more, so a condition that turned true during the last wait still counts.
    co_return done();
}

// Suspends this coroutine only; others go on running on the same thread.
awaitable<void> pause(std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(period);
    co_await timer.async_wait(use_awaitable);
}

// One worker's acquire, spawned on its own; the permit is kept here until release().
class Grab {
public:
    // The coroutine shares ownership of the Grab, so a test may let go of its pointer while the
    // acquire is still waiting. When a sequence is given, it must outlive the acquire.
    static std::shared_ptr<Grab> spawn(asio::io_context::executor_type executor, const AgentScheduler& scheduler,
                                       ResourceDomain domain, std::atomic<int>* sequence = nullptr) {
        auto grab = std::make_shared<Grab>();
        asio::co_spawn(executor, run(grab, scheduler, std::move(domain), sequence), asio::detached);
        return grab;
    }

    bool done() const { return done_.load(); }
    // False while the acquire waits, after it failed, and again after release(). done() tells the
    // first case from the others, as it stays true once set.
    bool holds() const {
        std::lock_guard lock(mutex_);
        return result_ && result_->ok();
    }
    // Empty both while waiting and while a permit is held, so it is only meaningful after done().
    std::string error() const {
        std::lock_guard lock(mutex_);
        return result_ && !result_->ok() ? result_->error() : std::string();
    }
    int order() const { return order_.load(); }
    void release() {
        std::lock_guard lock(mutex_);
        result_.reset();
    }

private:
    static awaitable<void> run(std::shared_ptr<Grab> grab, AgentScheduler scheduler, ResourceDomain domain,
                               std::atomic<int>* sequence) {
        auto result = co_await scheduler.acquire(std::move(domain));
        // The number is taken directly after the acquire returns, ahead of the lock below, so it
        // reflects the order in which permits were granted.
        if (sequence) grab->order_ = sequence->fetch_add(1);
        {
            std::lock_guard lock(grab->mutex_);
            grab->result_.emplace(std::move(result));
        }
        // Set last: a test that sees done() as true is sure to find the result and the order
        // number in place.
        grab->done_ = true;
    }

    mutable std::mutex mutex_;
    // Two layers: an empty optional means not finished or already released, while the Result
    // inside holds either the permit or the error text.
    std::optional<Result<SchedulerPermit>> result_;
    std::atomic<bool> done_{false};
    // Stays at -1 until the acquire returns, and for good when no sequence was given.
    std::atomic<int> order_{-1};
};

// Counts how many holders are inside at once and the most ever seen.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void enter() {
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop repeats only while this count is still the
        // higher one. If now is 2 and another thread has just stored 3, seen becomes 3 and the
        // loop ends without lowering the record.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    }
    void leave() { inside.fetch_sub(1); }
};

// Acquires, stays inside for a few milliseconds, leaves and drops the permit.
awaitable<void> busy_task(AgentScheduler scheduler, ResourceDomain domain, Overlap& overlap, std::atomic<int>& finished) {
    {
        // The inner block ends the permit before finished is raised. A test that has seen every
        // task finish can therefore expect running() to be 0.
        auto permit = co_await scheduler.acquire(std::move(domain));
        if (permit) {
            overlap.enter();
            co_await pause(2ms);
            // Leaving comes before the permit ends. The other way round, the next holder could
            // enter first and be counted as an overlap that never happened.
            overlap.leave();
        }
    }
    // The last use of the caller's objects: once this count is complete, the test may end and
    // destroy them.
    finished.fetch_add(1);
}

TEST(AgentScheduler, LimitsAreClampedAndTheAdmissionLimitStartsAtTheHardLimit) {
    struct Case {
        std::uint64_t hard, process, want_hard, want_process;
    };
    // The hard limit is held within 1 to 64, and the process limit within 1 to the resulting hard
    // limit. So 8/20 gives 8 and 8, while 500/100 gives 64 and 64.
    for (auto c : {Case{0, 0, 1, 1}, Case{8, 3, 8, 3}, Case{8, 20, 8, 8}, Case{8, 0, 8, 1}, Case{500, 100, 64, 64},
                   Case{64, 64, 64, 64}}) {
        SCOPED_TRACE(::testing::Message() << c.hard << "/" << c.process);
        AgentScheduler scheduler(c.hard, c.process);
        EXPECT_EQ(scheduler.hard_limit(), c.want_hard);
        EXPECT_EQ(scheduler.process_concurrency(), c.want_process);
        EXPECT_EQ(scheduler.admission_limit(), c.want_hard);
        EXPECT_EQ(scheduler.running(), 0u);
        EXPECT_EQ(scheduler.queued(), 0u);
    }
}

TEST(AgentScheduler, SetAdmissionLimitClampsAndReturnsThePreviousValueToEveryCopy) {
    AgentScheduler scheduler(10, 2);
    AgentScheduler copy = scheduler;
    // Admission is held within 1 and the hard limit of 10: 0 becomes 1 and 100 becomes 10. Each
    // call returns the value it replaced, and going back and forth between the two objects shows
    // that copies share one state.
    EXPECT_EQ(scheduler.set_admission_limit(0), 10u);
    EXPECT_EQ(copy.admission_limit(), 1u);
    EXPECT_EQ(copy.set_admission_limit(100), 1u);
    EXPECT_EQ(scheduler.admission_limit(), 10u);
    EXPECT_EQ(scheduler.set_admission_limit(5), 10u);
    EXPECT_EQ(copy.admission_limit(), 5u);
}

TEST(AgentScheduler, SameWorkspaceWritesWaitForEachOtherWhileAReadOfThatPathRuns) {
    run_test([](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(8, 2);
        auto first = Grab::spawn(ex, scheduler, ResourceDomain::workspace("/srv/app"));
        // Waiting here fixes who holds the lock. With two threads, a second worker spawned right
        // away could get there first.
        EXPECT_TRUE(co_await eventually([&] { return first->done(); }));
        EXPECT_TRUE(first->holds());

        auto second = Grab::spawn(ex, scheduler, ResourceDomain::workspace("/srv/app"));
        EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == 1; }));
        // A read of the same path and a write elsewhere do not wait for the write lock.
        auto read = Grab::spawn(ex, scheduler, ResourceDomain::read_only());
        // The trailing slash makes this a different key: paths are not brought to a common form,
        // so it does not meet the lock on "/srv/app".
        auto elsewhere = Grab::spawn(ex, scheduler, ResourceDomain::workspace("/srv/app/"));
        EXPECT_TRUE(co_await eventually([&] { return read->done() && elsewhere->done(); }));
        EXPECT_TRUE(read->holds() && elsewhere->holds());
        EXPECT_FALSE(second->done());
        // The three are first, read and elsewhere. The second worker counts under queued() only.
        EXPECT_EQ(scheduler.running(), 3u);
        EXPECT_EQ(scheduler.queued(), 1u);

        first->release();
        EXPECT_TRUE(co_await eventually([&] { return second->done(); }));
        EXPECT_TRUE(second->holds());
        // Still three, because second has taken the place that first gave up.
        EXPECT_EQ(scheduler.running(), 3u);
        EXPECT_EQ(scheduler.queued(), 0u);
        for (auto* grab : {&second, &read, &elsewhere}) (*grab)->release();
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

TEST(AgentScheduler, LocksOfKeysNamedOnceAreDroppedWhileAHeldOneStaysExclusive) {
    run_test([](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(8, 2);
        auto held = Grab::spawn(ex, scheduler, ResourceDomain::workspace("/srv/held"));
        EXPECT_TRUE(co_await eventually([&] { return held->done() && held->holds(); }));
        auto waiting = Grab::spawn(ex, scheduler, ResourceDomain::session("s-held"));
        auto session = Grab::spawn(ex, scheduler, ResourceDomain::session("s-held"));
        // Of the two workers on this session, the one named waiting is expected to hold the key
        // and the one named session to queue behind it.
        EXPECT_TRUE(co_await eventually([&] { return waiting->done() && scheduler.queued() == 1; }));

        // A thousand keys, each used once, while one key is held and another waited for.
        for (int i = 0; i < 1000; ++i) {
            // The permit ends with each pass, so its lock has no user left by the time the next
            // key is named.
            auto once = co_await acquire_now(scheduler, ResourceDomain::workspace("/srv/once-" + std::to_string(i)));
            EXPECT_TRUE(once.has_value());
        }
        // Over a thousand keys have been named by now, so a count below 200 is only possible if
        // unused locks are dropped along the way. The bound is loose because the sweep need not
        // follow each release.
        EXPECT_LT(scheduler.key_locks(), 200u);

        // The held and the waited-for locks survived every sweep: the same key still waits.
        auto second = Grab::spawn(ex, scheduler, ResourceDomain::workspace("/srv/held"));
        // If the held lock had been swept, this worker would have been given a new one and
        // finished at once. The pause gives such a mistake time to show.
        co_await pause(50ms);
        EXPECT_FALSE(second->done());
        EXPECT_FALSE(session->done());
        held->release();
        waiting->release();
        EXPECT_TRUE(co_await eventually([&] { return second->done() && session->done(); }));
        EXPECT_TRUE(second->holds() && session->holds());
        second->release();
        session->release();
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

TEST(AgentScheduler, HoldersOfOneLockNeverOverlapUnderLoad) {
    struct Case {
        const char* name;
        std::function<ResourceDomain(int)> domain;
        int most_together;
    };
    // The scheduler below has 3 slots and 2 process permits. The last case names a different path
    // for each task, so no key lock gets in the way and only the slots limit it; the first four
    // are limited to one by their lock, whatever slots are free.
    std::vector<Case> cases = {
        {"same workspace", [](int) { return ResourceDomain::workspace("/w"); }, 1},
        {"same session", [](int) { return ResourceDomain::session("s-1"); }, 1},
        {"browser", [](int) { return ResourceDomain::browser(); }, 1},
        {"exclusive", [](int) { return ResourceDomain::exclusive(); }, 1},
        {"process permits", [](int) { return ResourceDomain::process(); }, 2},
        {"slots", [](int i) { return ResourceDomain::workspace("/w" + std::to_string(i)); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_test([&c](auto ex) -> awaitable<void> {
            AgentScheduler scheduler(3, 2);
            Overlap overlap;
            std::atomic<int> finished{0};
            constexpr int tasks = 8;
            for (int i = 0; i < tasks; ++i) asio::co_spawn(ex, busy_task(scheduler, c.domain(i), overlap, finished), asio::detached);
            // The tasks refer to overlap and finished in this coroutine's frame, so the body has
            // to wait for all of them before it returns.
            EXPECT_TRUE(co_await eventually([&] { return finished.load() == tasks; }));
            // Only an upper bound, since how many tasks really meet depends on timing. The check
            // below rules out a pass in which nobody got in.
            EXPECT_LE(overlap.most.load(), c.most_together);
            EXPECT_GE(overlap.most.load(), 1);
            EXPECT_EQ(scheduler.running(), 0u);
            EXPECT_EQ(scheduler.queued(), 0u);
        });
    }
}

TEST(AgentScheduler, ProcessPermitsCapProcessTasksOnly) {
    run_test([](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(4, 2);
        auto a = Grab::spawn(ex, scheduler, ResourceDomain::process());
        auto b = Grab::spawn(ex, scheduler, ResourceDomain::process());
        EXPECT_TRUE(co_await eventually([&] { return a->done() && b->done(); }));
        auto c = Grab::spawn(ex, scheduler, ResourceDomain::process());
        EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == 1; }));
        // The waiting process task holds a slot, leaving exactly one for anything else.
        auto other = Grab::spawn(ex, scheduler, ResourceDomain::browser());
        EXPECT_TRUE(co_await eventually([&] { return other->done(); }));
        EXPECT_TRUE(other->holds());
        auto starved = Grab::spawn(ex, scheduler, ResourceDomain::read_only());
        EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == 2; }));
        // Running are a, b and other. The fourth slot belongs to c, which still lacks a process
        // permit, and starved has no slot at all.
        EXPECT_EQ(scheduler.running(), 3u);

        // One release serves two waiters: the process permit goes to c, which already has a slot,
        // and the freed slot goes to starved. That leaves b, c, other and starved running.
        a->release();
        EXPECT_TRUE(co_await eventually([&] { return c->done() && starved->done(); }));
        EXPECT_TRUE(c->holds() && starved->holds());
        EXPECT_EQ(scheduler.running(), 4u);
        EXPECT_EQ(scheduler.queued(), 0u);
        for (auto* grab : {&b, &c, &other, &starved}) (*grab)->release();
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

TEST(AgentScheduler, WaitersOfOneKeyGetItInArrivalOrder) {
    run_test(1, [](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(8, 2);
        std::atomic<int> sequence{0};
        auto holder = Grab::spawn(ex, scheduler, ResourceDomain::session("s"), &sequence);
        EXPECT_TRUE(co_await eventually([&] { return holder->done(); }));
        std::vector<std::shared_ptr<Grab>> waiters;
        for (std::uint64_t i = 1; i <= 4; ++i) {
            waiters.push_back(Grab::spawn(ex, scheduler, ResourceDomain::session("s"), &sequence));
            // The next waiter is spawned only once this one is counted in the queue, so arrival
            // order is known and not assumed.
            EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == i; }));
        }
        holder->release();
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(co_await eventually([&] { return waiters[i]->done(); }));
            // The holder took number 0, so the waiters are numbered from 1 in the order they
            // arrived.
            EXPECT_EQ(waiters[i]->order(), static_cast<int>(i) + 1);
            if (i + 1 < waiters.size()) {
                // Checked before this waiter lets go: a lock given to two waiters at once would
                // show here.
                EXPECT_FALSE(waiters[i + 1]->done());
            }
            waiters[i]->release();
        }
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

TEST(AgentScheduler, APermitDroppedOnAnotherThreadReleasesEverything) {
    run_test([](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(1, 1);
        auto first = co_await scheduler.acquire(ResourceDomain::process());
        EXPECT_TRUE(first.ok());
        // Moving the permit keeps one hold; only its end releases.
        std::optional<SchedulerPermit> moved(std::move(*first));
        // With a single slot and a single process permit, a moved-from permit that also released
        // would bring this to 0 and let the waiter below straight through.
        EXPECT_EQ(scheduler.running(), 1u);
        auto waiter = Grab::spawn(ex, scheduler, ResourceDomain::process());
        EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == 1; }));
        // The join means the release is complete before the test goes on, so the waiter can only
        // have been let in by that other thread.
        std::thread([&moved] { moved.reset(); }).join();
        EXPECT_TRUE(co_await eventually([&] { return waiter->done(); }));
        EXPECT_TRUE(waiter->holds());
        EXPECT_EQ(scheduler.running(), 1u);
        waiter->release();
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

TEST(AgentScheduler, ACancelledWaiterTakesNothingAndLeavesTheCountersRight) {
    using namespace asio::experimental::awaitable_operators;
    struct Case {
        const char* name;
        ResourceDomain held;
        ResourceDomain waiting;
    };
    // The waiter is cancelled while it waits for its slot, for its process permit (already
    // holding a slot), and for its key lock (already holding a slot).
    std::vector<Case> cases = {
        {"slot", ResourceDomain::read_only(), ResourceDomain::read_only()},
        {"process permit", ResourceDomain::process(), ResourceDomain::process()},
        {"key lock", ResourceDomain::workspace("/w"), ResourceDomain::workspace("/w")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_test([&c](auto) -> awaitable<void> {
            // Two slots when the waiter can get one, so the slot it took must come back.
            AgentScheduler scheduler(std::string_view(c.name) == "slot" ? 1 : 2, 1);
            auto held = co_await scheduler.acquire(c.held);
            EXPECT_TRUE(held.ok());

            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(20ms);
            // The held permit blocks this acquire, so the timer wins after 20 ms and the operator
            // cancels the acquire at whatever stage it has reached.
            auto winner = co_await (scheduler.acquire(c.waiting) || timer.async_wait(use_awaitable));
            EXPECT_EQ(winner.index(), 1u);
            EXPECT_EQ(scheduler.queued(), 0u);
            // The one still counted is the held permit; the cancelled waiter has left both
            // counters.
            EXPECT_EQ(scheduler.running(), 1u);

            // Everything the cancelled waiter touched is free again: with the first permit
            // gone, the same domain and then every other slot are available at once.
            drop(held);
            EXPECT_EQ(scheduler.running(), 0u);
            // The permits are kept so that the loop has to fill every slot at the same time. Were
            // a slot lost, the last acquire_now() would give up after its two seconds and return
            // nothing.
            std::vector<SchedulerPermit> again;
            for (std::uint64_t i = 0; i < scheduler.hard_limit(); ++i) {
                // Named first: g++ 12 miscopies a conditional-expression temporary passed by
                // value to a coroutine.
                ResourceDomain domain = i == 0 ? c.waiting : ResourceDomain::read_only();
                auto permit = co_await acquire_now(scheduler, domain);
                EXPECT_TRUE(permit.has_value()) << i;
                if (permit) again.push_back(std::move(*permit));
            }
            EXPECT_EQ(scheduler.running(), scheduler.hard_limit());
            EXPECT_EQ(scheduler.queued(), 0u);
        });
    }
}

TEST(AgentScheduler, CloseFailsWaitersWithTheirTextsAndLaterAcquires) {
    run_test(1, [](auto ex) -> awaitable<void> {
        AgentScheduler scheduler(4, 1);
        // Together with the two waiters that have a slot, these permits use up all four slots, so
        // the read-only waiter is left waiting for a slot and nothing else. One thread keeps the
        // spawn order exact.
        auto process = co_await scheduler.acquire(ResourceDomain::process());
        auto lane = co_await scheduler.acquire(ResourceDomain::exclusive());
        EXPECT_TRUE(process.ok() && lane.ok());
        // One waiter each for a process permit and for the lane (both holding a slot), then
        // one for a slot.
        auto process_waiter = Grab::spawn(ex, scheduler, ResourceDomain::process());
        auto lane_waiter = Grab::spawn(ex, scheduler, ResourceDomain::exclusive());
        auto slot_waiter = Grab::spawn(ex, scheduler, ResourceDomain::read_only());
        EXPECT_TRUE(co_await eventually([&] { return scheduler.queued() == 3; }));
        co_await pause(1ms);

        scheduler.close();
        EXPECT_TRUE(co_await eventually(
            [&] { return process_waiter->done() && lane_waiter->done() && slot_waiter->done(); }));
        // The text depends on what the waiter was waiting for: the process permit has its own,
        // while the lane and the slot share one.
        EXPECT_EQ(process_waiter->error(), "process scheduler closed");
        EXPECT_EQ(lane_waiter->error(), "scheduler closed");
        EXPECT_EQ(slot_waiter->error(), "scheduler closed");
        // After close() an acquire returns its error at once, even for a domain that needs no
        // lock.
        auto late = co_await scheduler.acquire(ResourceDomain::read_only());
        EXPECT_FALSE(late.ok());
        if (!late) {
            EXPECT_EQ(late.error(), "scheduler closed");
        }
        EXPECT_EQ(scheduler.queued(), 0u);
        // Closing does not take back permits already granted: both stay counted until they are
        // dropped below.
        EXPECT_EQ(scheduler.running(), 2u);
        drop(process);
        drop(lane);
        EXPECT_EQ(scheduler.running(), 0u);
    });
}

}  // namespace
}  // namespace quarvel::agent
