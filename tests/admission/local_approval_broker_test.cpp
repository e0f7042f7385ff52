#include "admission/local_approval_broker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel::agent {
namespace {

using protocol::ApprovalRequested;

ApprovalRequested approval(const char* id, const char* task, std::uint64_t expires = 1000) {
    return ApprovalRequested{must(ApprovalId::create(id), "id"),
                             must(TaskId::create(task), "task"),
                             must(Capability::create("fs.write"), "cap"),
                             std::nullopt,
                             "agent-tool requires local approval for fs.write",
                             0,
                             expires};
}

TaskId task(const char* id) { return must(TaskId::create(id), "task"); }

std::vector<std::string> ids(const std::vector<ApprovalRequested>& approvals) {
    std::vector<std::string> out;
    for (const auto& a : approvals) out.push_back(a.approval_id.str());
    return out;
}

TEST(LocalApprovalBroker, RegisteringAgainKeepsTheEntryAndItsDecision) {
    LocalApprovalBroker broker;
    broker.register_approval(approval("approval:1", "t1", 1000));
    ASSERT_TRUE(broker.set_decision("approval:1", ApprovalDecision::AllowOnce));
    broker.register_approval(approval("approval:1", "t1", 5000));
    EXPECT_EQ(broker.size(), 1u);
    auto entry = broker.entry_for_task(task("t1"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->decision, ApprovalDecision::AllowOnce);
    EXPECT_EQ(entry->approval.expires_at_ms, 1000u);
}

TEST(LocalApprovalBroker, PendingListsOnlyUndecidedUnexpiredEntriesInIdOrder) {
    LocalApprovalBroker broker;
    broker.register_approval(approval("approval:2", "t2", 1000));
    broker.register_approval(approval("approval:10", "t10", 1000));
    broker.register_approval(approval("approval:3", "t3", 1000));
    broker.register_approval(approval("approval:4", "t4", 500));  // expires exactly at now
    broker.register_approval(approval("approval:5", "t5", 499));
    ASSERT_TRUE(broker.set_decision("approval:3", ApprovalDecision::Deny));
    EXPECT_EQ(ids(broker.pending(500)), (std::vector<std::string>{"approval:10", "approval:2"}));
    EXPECT_EQ(ids(broker.pending(0)), (std::vector<std::string>{"approval:10", "approval:2", "approval:4", "approval:5"}));
    EXPECT_TRUE(broker.pending(1000).empty());
    // Lapsed entries leave the list but stay until claiming consumes them.
    EXPECT_EQ(broker.size(), 5u);
    EXPECT_TRUE(broker.entry_for_task(task("t5")).has_value());
}

TEST(LocalApprovalBroker, EntryForTaskTakesTheFirstIdAsText) {
    LocalApprovalBroker broker;
    broker.register_approval(approval("approval:9", "t1"));
    broker.register_approval(approval("approval:10", "t1"));
    broker.register_approval(approval("approval:1", "t2"));
    auto entry = broker.entry_for_task(task("t1"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->approval.approval_id.str(), "approval:10");
    EXPECT_FALSE(entry->decision.has_value());
    EXPECT_FALSE(broker.entry_for_task(task("t3")).has_value());
}

TEST(LocalApprovalBroker, DecisionsRemovalAndClear) {
    LocalApprovalBroker broker;
    EXPECT_FALSE(broker.set_decision("approval:1", ApprovalDecision::AllowOnce));
    EXPECT_EQ(broker.size(), 0u);  // an unknown id creates nothing

    broker.register_approval(approval("approval:1", "t1"));
    broker.register_approval(approval("approval:2", "t2"));
    EXPECT_TRUE(broker.set_decision("approval:1", ApprovalDecision::AllowOnce));
    EXPECT_TRUE(broker.set_decision("approval:1", ApprovalDecision::Deny));  // the later decision wins
    EXPECT_EQ(broker.entry_for_task(task("t1"))->decision, ApprovalDecision::Deny);

    broker.remove("approval:1");
    broker.remove("approval:missing");
    EXPECT_FALSE(broker.entry_for_task(task("t1")).has_value());
    EXPECT_EQ(broker.size(), 1u);

    broker.clear();
    EXPECT_EQ(broker.size(), 0u);
    EXPECT_TRUE(broker.pending(0).empty());
    // After a clear the same id text can be opened again as a fresh entry.
    broker.register_approval(approval("approval:2", "t9"));
    EXPECT_FALSE(broker.entry_for_task(task("t9"))->decision.has_value());
}

TEST(LocalApprovalBroker, ADecisionForATaskNeedsTheEntryToBeThatTasks) {
    LocalApprovalBroker broker;
    EXPECT_FALSE(broker.set_decision_for_task("approval:1", "t1", ApprovalDecision::AllowOnce));
    broker.register_approval(approval("approval:1", "t2"));
    struct Case {
        const char* name;
        const char* task;
        ApprovalDecision decision;
        bool recorded;
        std::optional<ApprovalDecision> after;
    };
    const std::vector<Case> cases = {
        {"another task's entry", "t1", ApprovalDecision::AllowOnce, false, std::nullopt},
        {"task id differing in case", "T2", ApprovalDecision::AllowOnce, false, std::nullopt},
        {"the entry's own task", "t2", ApprovalDecision::AllowOnce, true, ApprovalDecision::AllowOnce},
        {"another task cannot change it", "t1", ApprovalDecision::Deny, false, ApprovalDecision::AllowOnce},
        {"its own task changes it", "t2", ApprovalDecision::Deny, true, ApprovalDecision::Deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker.set_decision_for_task("approval:1", c.task, c.decision), c.recorded);
        EXPECT_EQ(broker.entry_for_task(task("t2"))->decision, c.after);
    }
    EXPECT_FALSE(broker.entry_for_task(task("t1")).has_value());
}

}  // namespace
}  // namespace quarvel::agent
