// The kernel's verdict on an offer routed to a component action: the request the kernel decides
// it on, and the verdict with a snapshot of the manifest it was admitted under.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "authorization/agent_kernel.hpp"
#include "component_execution/authorized_execution.hpp"
#include "component_execution/component_task.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// What the kernel decides a component request on.
ComponentActionRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task);

// The kernel's AuthorizationError on a component approval:
// "component authorization failed: {authorization error}".
struct ComponentAuthorizationError {
    AuthorizationError error;
    std::string message() const;
    bool operator==(const ComponentAuthorizationError&) const = default;
};

// The component form of the kernel's verdict.
struct ComponentAdmission {
    struct Authorized {
        AuthorizedComponentExecution execution;
    };
    struct ApprovalRequired {
        protocol::ApprovalRequested approval;
    };
    struct Rejected {
        protocol::TaskRejected rejection;
    };
    std::variant<Authorized, ApprovalRequired, Rejected> value;

    // Admitted becomes Authorized with a snapshot of `manifest` and the task's fields; the
    // other verdicts are carried over unchanged.
    static ComponentAdmission from_task_admission(TaskAdmission admission, const ComponentTask& task,
                                                  const component_runtime::ComponentManifest& manifest);

    const Authorized* authorized() const { return std::get_if<Authorized>(&value); }
    const ApprovalRequired* approval_required() const { return std::get_if<ApprovalRequired>(&value); }
    const Rejected* rejected() const { return std::get_if<Rejected>(&value); }
};

// The kernel's component operations, wrapped into component admissions.
ComponentAdmission submit_component(AgentKernel& kernel, const component_runtime::ComponentManifest& manifest,
                                    const ComponentTask& task, std::uint64_t now);
Result<ComponentAdmission, ComponentAuthorizationError> resolve_component(
    AgentKernel& kernel, const component_runtime::ComponentManifest& manifest, const ComponentTask& task,
    const ApprovalId& approval_id, ApprovalDecision decision, std::uint64_t now);

}  // namespace quarvel::agent
