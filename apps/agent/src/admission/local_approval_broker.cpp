#include "admission/local_approval_broker.hpp"

namespace quarvel::agent {

void LocalApprovalBroker::register_approval(const protocol::ApprovalRequested& approval,
                                            std::optional<HeldAction> action) {
    entries_.try_emplace(approval.approval_id.str(), LocalApprovalEntry{approval, std::nullopt, std::move(action)});
}

std::optional<LocalApprovalEntry> LocalApprovalBroker::entry_for_task(const TaskId& task_id) const {
    for (const auto& [id, entry] : entries_)
        if (entry.approval.task_id == task_id) return entry;
    return std::nullopt;
}

std::vector<protocol::ApprovalRequested> LocalApprovalBroker::pending(std::uint64_t now) const {
    std::vector<protocol::ApprovalRequested> open;
    for (const auto& [id, entry] : entries_)
        if (!entry.decision && now < entry.approval.expires_at_ms) open.push_back(entry.approval);
    return open;
}

std::vector<LocalApprovalEntry> LocalApprovalBroker::pending_entries(std::uint64_t now) const {
    std::vector<LocalApprovalEntry> open;
    for (const auto& [id, entry] : entries_)
        if (!entry.decision && now < entry.approval.expires_at_ms) open.push_back(entry);
    return open;
}

bool LocalApprovalBroker::set_decision(std::string_view approval_id, ApprovalDecision decision) {
    auto found = entries_.find(approval_id);
    if (found == entries_.end()) return false;
    found->second.decision = decision;
    return true;
}

bool LocalApprovalBroker::set_decision_for_task(std::string_view approval_id, std::string_view task_id,
                                                ApprovalDecision decision) {
    auto found = entries_.find(approval_id);
    if (found == entries_.end() || found->second.approval.task_id.str() != task_id) return false;
    found->second.decision = decision;
    return true;
}

void LocalApprovalBroker::remove(std::string_view approval_id) {
    if (auto found = entries_.find(approval_id); found != entries_.end()) entries_.erase(found);
}

void LocalApprovalBroker::clear() { entries_.clear(); }

}  // namespace quarvel::agent
