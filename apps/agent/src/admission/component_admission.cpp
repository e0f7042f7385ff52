#include "admission/component_admission.hpp"

#include <fmt/format.h>

namespace quarvel::agent {

namespace cr = component_runtime;

ComponentActionRequest component_request(const cr::ComponentManifest& manifest, const ComponentTask& task) {
    ComponentActionRequest request{manifest.validate().ok(), manifest.name, task.component, task.action, std::nullopt,
                                   task.into_offer()};
    if (const auto* action = manifest.action(task.action))
        request.declared_action = ComponentActionRequirement{action->capability, action->scope_argument};
    return request;
}

std::string ComponentAuthorizationError::message() const {
    return fmt::format("component authorization failed: {}", authorization_error_text(error));
}

ComponentAdmission ComponentAdmission::from_task_admission(TaskAdmission admission, const ComponentTask& task,
                                                           const cr::ComponentManifest& manifest) {
    return std::visit(
        [&](auto&& verdict) -> ComponentAdmission {
            using V = std::decay_t<decltype(verdict)>;
            if constexpr (std::is_same_v<V, TaskAdmission::Admitted>)
                return {Authorized{AuthorizedComponentExecution(ManifestSnapshot::of(manifest), task)}};
            else if constexpr (std::is_same_v<V, TaskAdmission::ApprovalRequired>)
                return {ApprovalRequired{std::move(verdict.approval)}};
            else
                return {Rejected{std::move(verdict.rejection)}};
        },
        std::move(admission.value));
}

ComponentAdmission submit_component(AgentKernel& kernel, const cr::ComponentManifest& manifest,
                                    const ComponentTask& task, std::uint64_t now) {
    return ComponentAdmission::from_task_admission(kernel.submit_component(component_request(manifest, task), now),
                                                   task, manifest);
}

Result<ComponentAdmission, ComponentAuthorizationError> resolve_component(
    AgentKernel& kernel, const cr::ComponentManifest& manifest, const ComponentTask& task,
    const ApprovalId& approval_id, ApprovalDecision decision, std::uint64_t now) {
    auto verdict = kernel.resolve_component(component_request(manifest, task), approval_id, decision, now);
    if (!verdict) return fail(ComponentAuthorizationError{verdict.error()});
    return ComponentAdmission::from_task_admission(std::move(*verdict), task, manifest);
}

}  // namespace quarvel::agent
