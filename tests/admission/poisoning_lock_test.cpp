/*
 * Checks the lock around shared state: a holder that leaves by exception poisons it for good,
 * while a normal release keeps it usable. Callers take a guard from lock(), test it with ok()
 * before touching the value, and release it by letting it go out of scope. The last test shares
 * one broker among threads to show that holders take turns.
 */
#include "admission/poisoning_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "admission/local_approval_broker.hpp"

namespace quarvel::agent {
namespace {

// Each number gives its own approval id and task id, so approvals made from different numbers do
// not replace one another in the broker.
protocol::ApprovalRequested approval(int n) {
    const std::string id = "approval:" + std::to_string(n);
    return {must(ApprovalId::create(id), "id"),
            must(TaskId::create("t" + std::to_string(n)), "task"),
            must(Capability::create("fs.write"), "cap"),
            std::nullopt,
            "reason",
            0,
            1000};
}

TEST(PoisoningLock, HolderThatThrowsPoisonsTheLock) {
    SharedApprovalBroker shared;
    {
        // The guard lives in an inner block so that it is released before lock() is called again
        // below on the same thread.
        auto guard = shared.lock();
        ASSERT_TRUE(guard.ok());
        (*guard)->register_approval(approval(1));
    }
    EXPECT_FALSE(shared.is_poisoned());
    EXPECT_TRUE(shared.lock().ok());  // a normal release leaves it usable

    EXPECT_THROW(
        {
            auto guard = shared.lock();
            ASSERT_TRUE(guard.ok());
            (*guard)->register_approval(approval(2));
            throw std::runtime_error("holder failed mid-operation");
        },
        std::runtime_error);
    EXPECT_TRUE(shared.is_poisoned());
    EXPECT_FALSE(shared.lock().ok());
    EXPECT_FALSE(shared.lock().ok());  // stays poisoned
    EXPECT_EQ(kApprovalStatePoisoned, "local approval state is poisoned");
}

// Takes and releases the lock normally from a destructor that runs while an unrelated
// exception unwinds: that holder did not fail, so the lock must stay usable.
struct TouchOnDestruction {
    PoisoningLock<int>& shared;
    ~TouchOnDestruction() {
        // The guard is both taken and released while the exception is in flight. A lock that
        // merely asked whether an exception is active at release would take this for a failed
        // holder.
        auto guard = shared.lock();
        if (guard.ok()) **guard = 1;
    }
};

TEST(PoisoningLock, HolderInsideUnrelatedUnwindingDoesNotPoison) {
    PoisoningLock<int> shared(0);
    try {
        TouchOnDestruction touch{shared};
        throw std::runtime_error("unrelated failure");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(shared.is_poisoned());
    auto guard = shared.lock();
    ASSERT_TRUE(guard.ok());
    // Confirms that the destructor really got the lock and wrote its value; otherwise the test
    // could pass without exercising the release.
    EXPECT_EQ(**guard, 1);
}

TEST(PoisoningLock, SerializesHoldersAcrossThreads) {
    SharedApprovalBroker shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 250; ++i) {
                auto guard = shared.lock();
                if (!guard.ok()) return;
                (*guard)->register_approval(approval(t * 1000 + i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto guard = shared.lock();
    ASSERT_TRUE(guard.ok());
    // Four threads with 250 distinct approvals make 1000. A smaller size would mean that a
    // registration was lost to a race.
    EXPECT_EQ((*guard)->size(), 1000u);
}

}  // namespace
}  // namespace quarvel::agent
