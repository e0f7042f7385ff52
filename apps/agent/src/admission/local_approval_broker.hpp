// The meeting point between claiming, which opens approvals and later looks for the user's
// decision by task id, and the approvals page, which lists open approvals and records
// decisions. It holds no policy: expiry and the effect of decisions are the kernel's.
//
// Shared as one `SharedApprovalBroker`; take its lock around each single operation and never
// across a network request, an await or a kernel call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/poisoning_lock.hpp"
#include "authorization/approval_decision.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// The tool and arguments of the held offer, as the task would run them: what the person at the
// device is shown. (The kernel binds the decision to this same content.)
struct HeldAction {
    std::string tool;
    protocol::Json arguments;
};

struct LocalApprovalEntry {
    protocol::ApprovalRequested approval;
    std::optional<ApprovalDecision> decision;  // none while nobody has decided
    std::optional<HeldAction> action;          // none when registered without one
};

class LocalApprovalBroker {
public:
    // Inserts a new open entry under its approval id; an existing entry with that id is kept
    // unchanged, decision included. (Named so because `register` is a C++ keyword.)
    void register_approval(const protocol::ApprovalRequested& approval,
                           std::optional<HeldAction> action = std::nullopt);

    // The first entry, in approval-id order, whose approval names this task.
    std::optional<LocalApprovalEntry> entry_for_task(const TaskId& task_id) const;

    // Undecided entries with now below their expiry, in approval-id order.
    std::vector<protocol::ApprovalRequested> pending(std::uint64_t now) const;
    // The same entries whole, with the action each holds, for the page that shows them.
    std::vector<LocalApprovalEntry> pending_entries(std::uint64_t now) const;

    // Records (or replaces) the decision; false when no entry has that id.
    bool set_decision(std::string_view approval_id, ApprovalDecision decision);

    // The same, for a decision made on a form shown for `task_id`: false as well when the entry
    // under that id is another task's. Numbering restarts with every new kernel, so an id on a
    // form loaded before a mode switch may since have been given to another task.
    bool set_decision_for_task(std::string_view approval_id, std::string_view task_id, ApprovalDecision decision);

    void remove(std::string_view approval_id);
    void clear();

    std::size_t size() const { return entries_.size(); }

private:
    std::map<std::string, LocalApprovalEntry, std::less<>> entries_;
};

using SharedApprovalBroker = PoisoningLock<LocalApprovalBroker>;

// What claiming reports when the broker's lock is poisoned.
inline constexpr std::string_view kApprovalStatePoisoned = "local approval state is poisoned";

}  // namespace quarvel::agent
