#include "authorization/agent_kernel.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quarvel/protocol/json.hpp"

namespace quarvel::agent {

namespace {

using protocol::ApprovalRequested;
using protocol::TaskOffer;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TaskAdmission rejected(const TaskOffer& offer, std::string code, std::string message) {
    return TaskAdmission{TaskAdmission::Rejected{reject(offer, std::move(code), std::move(message))}};
}

// The text of a non-empty string member of an object, else nothing.
std::optional<std::string> scope_from_arguments(const json::Json& arguments, const std::string& name) {
    if (!arguments.is_object()) return std::nullopt;
    auto member = arguments.find(name);
    if (member == arguments.end() || !member->is_string()) return std::nullopt;
    auto text = member->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// Same content as an open approval: everything the user would be deciding on.
bool same_request(const PendingApproval& pending, const TaskOffer& offer, const AuthorizationPrincipal& principal,
                  const Capability& capability, const std::optional<std::string>& scope) {
    return pending.offer.task_id == offer.task_id && pending.offer.idempotency_key == offer.idempotency_key &&
           pending.offer.tool == offer.tool && json::strict_equal(pending.offer.arguments, offer.arguments) &&
           pending.offer.deadline_ms == offer.deadline_ms && pending.principal == principal &&
           pending.capability == capability && pending.scope == scope;
}

struct ComponentRequirement {
    Capability capability;
    std::optional<std::string> scope;
};

// The checks shared by submit_component and resolve_component: a requirement, or the rejection.
std::variant<ComponentRequirement, TaskAdmission> component_requirement(const ComponentActionRequest& request) {
    const TaskOffer& offer = request.offer;
    if (!request.manifest_valid)
        return rejected(offer, "invalid_component_manifest", "component manifest failed runtime validation");
    if (request.manifest_name != request.component)
        return rejected(offer, "component_mismatch", "task target does not match the component manifest");
    if (!request.declared_action)
        return rejected(offer, "unsupported_component_action", "component action is not declared by the manifest");
    std::optional<std::string> scope;
    if (const auto& argument = request.declared_action->scope_argument) {
        scope = scope_from_arguments(offer.arguments, *argument);
        if (!scope)
            return rejected(offer, "invalid_component_scope",
                            "component action requires a non-empty string scope argument");
    }
    auto capability = Capability::create(request.declared_action->capability);
    if (!capability)
        return rejected(offer, "invalid_component_manifest", "component action capability is invalid");
    return ComponentRequirement{std::move(capability).value(), std::move(scope)};
}

}  // namespace

std::string_view authorization_error_text(AuthorizationError error) {
    switch (error) {
        case AuthorizationError::ApprovalNotFound: return "approval was not found";
        case AuthorizationError::NoReusableScope:
            return "this request has no safely reusable scope; use allow_once or deny";
    }
    return "approval was not found";
}

protocol::TaskRejected reject(const TaskOffer& offer, std::string code, std::string message) {
    return protocol::TaskRejected{offer.task_id, std::move(code), std::move(message), false, std::nullopt};
}

AgentKernel::AgentKernel(CapabilityPolicy policy, ToolRequirementLookup tools, MillisClock clock,
                         std::uint64_t first_approval_number, std::uint64_t approval_lifetime_ms)
    : policy_(std::move(policy)), tools_(std::move(tools)), clock_(std::move(clock)),
      vavu_approval_number_(first_approval_number), approval_lifetime_ms_(approval_lifetime_ms) {}

TaskAdmission AgentKernel::submit(const TaskOffer& offer, std::uint64_t now) {
    auto requirement = tools_ ? tools_(offer.tool) : std::nullopt;
    if (!requirement) return rejected(offer, "unsupported_tool", "tool is not implemented by the Quarvel 3 Agent");
    std::optional<std::string> scope;
    if (requirement->scope_argument) scope = scope_from_arguments(offer.arguments, *requirement->scope_argument);
    return submit_requirement(offer, AuthorizationPrincipal::agent(), requirement->capability, scope, now);
}

TaskAdmission AgentKernel::submit_requirement(const TaskOffer& offer, const AuthorizationPrincipal& principal,
                                              const Capability& capability, const std::optional<std::string>& scope,
                                              std::uint64_t now) {
    for (auto it = pending_approvals_.begin(); it != pending_approvals_.end(); ++it) {
        if (it->second.offer.task_id != offer.task_id) continue;
        if (now < it->second.approval.expires_at_ms) {
            if (same_request(it->second, offer, principal, capability, scope))
                return TaskAdmission{TaskAdmission::ApprovalRequired{it->second.approval}};
            return rejected(offer, "task_conflict", "task id is already awaiting approval for different request content");
        }
        pending_approvals_.erase(it);
        break;
    }

    switch (policy_.mode_for_principal(principal, capability, scope)) {
        case CapabilityMode::Allow: return TaskAdmission{TaskAdmission::Admitted{offer.task_id}};
        case CapabilityMode::Deny:
            return rejected(offer, "capability_denied",
                            "required capability is not authorized for this principal on this device");
        case CapabilityMode::RequireApproval: break;
    }

    auto approval_id = must(ApprovalId::create(fmt::format("approval:{}", vavu_approval_number_)),
                            "approval id must be valid");
    // Numbering saturates, so once exhausted the last id would be handed out again. Overwriting
    // an approval that is still open would bind a user's decision to another request; refuse.
    if (pending_approvals_.contains(approval_id))
        return rejected(offer, "capability_denied",
                        "required capability is not authorized for this principal on this device");
    if (vavu_approval_number_ != kMaxU64) ++vavu_approval_number_;

    ApprovalRequested approval{
        approval_id,
        offer.task_id,
        capability,
        scope,
        fmt::format("{} requires local approval for {}", principal.label(), capability.view()),
        now,
        now > kMaxU64 - approval_lifetime_ms_ ? kMaxU64 : now + approval_lifetime_ms_,
    };
    pending_approvals_.emplace(approval_id, PendingApproval{offer, approval, principal, capability, scope});
    return TaskAdmission{TaskAdmission::ApprovalRequired{std::move(approval)}};
}

Result<TaskAdmission, AuthorizationError> AgentKernel::resolve(const ApprovalId& approval_id,
                                                               ApprovalDecision decision, std::uint64_t now) {
    auto it = pending_approvals_.find(approval_id);
    if (it == pending_approvals_.end()) return fail(AuthorizationError::ApprovalNotFound);
    if (now >= it->second.approval.expires_at_ms) {
        TaskOffer offer = std::move(it->second.offer);
        pending_approvals_.erase(it);
        return rejected(offer, "approval_expired", "local approval expired before it was resolved");
    }
    if (decision == ApprovalDecision::AllowScope && !it->second.scope)
        return fail(AuthorizationError::NoReusableScope);

    PendingApproval pending = std::move(it->second);
    pending_approvals_.erase(it);
    switch (decision) {
        case ApprovalDecision::AllowOnce: break;
        case ApprovalDecision::AllowScope:
            policy_.grant_scope(pending.principal, pending.capability, *pending.scope);
            break;
        case ApprovalDecision::Deny:
            return rejected(pending.offer, "approval_denied", "local user denied the requested capability");
    }
    return TaskAdmission{TaskAdmission::Admitted{pending.offer.task_id}};
}

TaskAdmission AgentKernel::submit_component(const ComponentActionRequest& request, std::uint64_t now) {
    auto requirement = component_requirement(request);
    if (auto* refusal = std::get_if<TaskAdmission>(&requirement)) return std::move(*refusal);
    auto& [capability, scope] = std::get<ComponentRequirement>(requirement);
    return submit_requirement(request.offer, AuthorizationPrincipal::component(request.component), capability, scope,
                              now);
}

Result<TaskAdmission, AuthorizationError> AgentKernel::resolve_component(const ComponentActionRequest& request,
                                                                         const ApprovalId& approval_id,
                                                                         ApprovalDecision decision,
                                                                         std::uint64_t now) {
    auto requirement = component_requirement(request);
    if (auto* refusal = std::get_if<TaskAdmission>(&requirement)) return std::move(*refusal);
    const auto& [capability, scope] = std::get<ComponentRequirement>(requirement);
    auto it = pending_approvals_.find(approval_id);
    if (it == pending_approvals_.end() ||
        !same_request(it->second, request.offer, AuthorizationPrincipal::component(request.component), capability,
                      scope))
        return rejected(request.offer, "task_conflict", "component approval is bound to different request content");
    return resolve(approval_id, decision, now);
}

}  // namespace quarvel::agent
