#include "component_execution/component_task.hpp"

#include <fmt/format.h>


namespace quarvel::agent {

protocol::TaskOffer ComponentTask::into_offer() const {
    return protocol::TaskOffer{task_id, fmt::format("component:{}:{}", component, action), arguments,
                               idempotency_key, deadline};
}

ComponentActionRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task) {
    ComponentActionRequest request{manifest.validate().ok(), manifest.name, task.component, task.action, std::nullopt,
                             task.into_offer()};
    if (const auto* action = manifest.action(task.action))
        request.declared_action = ComponentActionRequirement{action->capability, action->scope_argument};
    return request;
}

}  // namespace quarvel::agent
