// The agent kernel: the one authority that turns "this principal wants this capability, maybe
// for this scope, to run this offer" into admitted, rejected or held for a local decision. It
// keeps the open approvals and applies the user's decisions. Owned by the run loop; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "authorization/approval_decision.hpp"
#include "authorization/capability_policy.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/approval_id.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// Wall-clock milliseconds since the Unix epoch (0 before it).
using MillisClock = std::function<std::uint64_t()>;

// What the built-in tool table says about one tool: its capability and, when the tool has
// one, the name of the argument whose text is the request's scope.
struct ToolRequirement {
    Capability capability;
    std::optional<std::string> scope_argument;
};
// Looks a tool name up in the built-in tool table (exact match); nothing when unknown.
using ToolRequirementLookup = std::function<std::optional<ToolRequirement>(std::string_view tool)>;

// What the kernel needs to know about a component action request. Built by component
// execution from the manifest and the component task:
//   manifest_valid  = manifest.validate() succeeded
//   manifest_name   = the manifest's name
//   component       = the task's component name
//   action          = the task's action name
//   declared_action = manifest.action(action): its capability text and scope argument
//   offer           = task.into_offer(), whose arguments are the task's arguments
struct ComponentActionRequirement {
    std::string capability;
    std::optional<std::string> scope_argument;
};
struct ComponentActionRequest {
    bool manifest_valid = false;
    std::string manifest_name;
    std::string component;
    std::string action;
    std::optional<ComponentActionRequirement> declared_action;
    protocol::TaskOffer offer;
};

// The kernel's verdict on one request.
struct TaskAdmission {
    struct Admitted {
        TaskId task_id;
    };
    struct ApprovalRequired {
        protocol::ApprovalRequested approval;
    };
    struct Rejected {
        protocol::TaskRejected rejection;
    };
    std::variant<Admitted, ApprovalRequired, Rejected> value;

    bool is_admitted() const { return std::holds_alternative<Admitted>(value); }
    bool is_approval_required() const { return std::holds_alternative<ApprovalRequired>(value); }
    bool is_rejected() const { return std::holds_alternative<Rejected>(value); }
    const Admitted& admitted() const { return std::get<Admitted>(value); }
    const ApprovalRequired& approval_required() const { return std::get<ApprovalRequired>(value); }
    const Rejected& rejected() const { return std::get<Rejected>(value); }
};

enum class AuthorizationError { ApprovalNotFound, NoReusableScope };

// "approval was not found", "this request has no safely reusable scope; use allow_once or deny"
std::string_view authorization_error_text(AuthorizationError error);

// The kernel's record of one open approval.
struct PendingApproval {
    protocol::TaskOffer offer;
    protocol::ApprovalRequested approval;
    AuthorizationPrincipal principal;
    Capability capability;
    std::optional<std::string> scope;
};

// How long an approval stays open in production: five minutes.
inline constexpr std::uint64_t kApprovalLifetimeMs = 300000;

class AgentKernel {
public:
    // `tools` is the built-in tool table lookup used by submit; `clock` is the wall clock
    // callers read `now` from (the kernel never reads it itself). `first_approval_number` is
    // 1 in production; `approval_lifetime_ms` is how long a held request waits for the
    // user's decision (tests shorten it).
    AgentKernel(CapabilityPolicy policy, ToolRequirementLookup tools, MillisClock clock,
                std::uint64_t first_approval_number = 1, std::uint64_t approval_lifetime_ms = kApprovalLifetimeMs);

    // A built-in tool: capability and scope from the tool table, principal Agent.
    TaskAdmission submit(const protocol::TaskOffer& offer, std::uint64_t now);

    TaskAdmission submit_requirement(const protocol::TaskOffer& offer, const AuthorizationPrincipal& principal,
                                     const Capability& capability, const std::optional<std::string>& scope,
                                     std::uint64_t now);

    Result<TaskAdmission, AuthorizationError> resolve(const ApprovalId& approval_id, ApprovalDecision decision,
                                                      std::uint64_t now);

    // The verdict for a component action; component execution wraps it into its admission.
    TaskAdmission submit_component(const ComponentActionRequest& request, std::uint64_t now);

    Result<TaskAdmission, AuthorizationError> resolve_component(const ComponentActionRequest& request,
                                                                const ApprovalId& approval_id,
                                                                ApprovalDecision decision, std::uint64_t now);

    // The current time from the injected clock, for callers to pass as `now`.
    std::uint64_t now() const { return clock_(); }
    const MillisClock& clock() const { return clock_; }

    const CapabilityPolicy& policy() const { return policy_; }
    const std::map<ApprovalId, PendingApproval>& pending_approvals() const { return pending_approvals_; }
    std::uint64_t next_approval_number() const { return vavu_approval_number_; }
    std::uint64_t approval_lifetime_ms() const { return approval_lifetime_ms_; }

private:
    CapabilityPolicy policy_;
    ToolRequirementLookup tools_;
    MillisClock clock_;
    std::map<ApprovalId, PendingApproval> pending_approvals_;
    std::uint64_t vavu_approval_number_;
    std::uint64_t approval_lifetime_ms_;
};

// A rejection with the offer's task id, not retryable, without a retry delay.
protocol::TaskRejected reject(const protocol::TaskOffer& offer, std::string code, std::string message);

}  // namespace quarvel::agent
