#include "component_execution/component_task.hpp"

#include <fmt/format.h>

#include "components/component_root.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {

protocol::TaskOffer ComponentTask::into_offer() const {
    return protocol::TaskOffer{task_id, fmt::format("component:{}:{}", component, action), arguments,
                               idempotency_key, deadline};
}

Result<std::optional<ComponentTask>> component_task_from_offer(const protocol::TaskOffer& offer,
                                                               const std::filesystem::path& component_root) {
    auto manifests = installed_components(component_root);
    if (!manifests) return fail(std::move(manifests).error());
    for (const auto& manifest : *manifests) {
        for (const auto& action : manifest.actions) {
            if (!action.tool || *action.tool != offer.tool) continue;
            json::Json arguments = offer.arguments;
            const ToolRow* row = tool_row(offer.tool);
            if (row && row->task_key_argument && arguments.is_object())
                arguments[std::string(*row->task_key_argument)] = offer.task_id.str();
            return std::optional<ComponentTask>(ComponentTask{offer.deadline_ms, offer.task_id, offer.idempotency_key,
                                                              manifest.name, action.name, std::move(arguments)});
        }
    }
    return std::optional<ComponentTask>{};
}

Result<ComponentPlanParts> load_component_plan_parts_for(ComponentTask task,
                                                         const std::filesystem::path& component_root) {
    auto dir = component_dir(component_root, task.component);
    if (!dir) return fail(std::move(dir).error());
    auto text = component_runtime::read_manifest_text(*dir / "component.json");
    if (!text) return fail(fmt::format("read component manifest: {}", text.error().message()));
    auto manifest = component_runtime::ComponentManifest::parse(*text);
    if (!manifest) return fail(fmt::format("parse component manifest: {}", manifest.error().message()));
    return ComponentPlanParts{std::move(task), std::move(*dir), std::move(*manifest)};
}

Result<ComponentPlanParts> load_component_plan_parts(const protocol::TaskOffer& offer,
                                                     const std::filesystem::path& component_root) {
    auto task = component_task_from_offer(offer, component_root);
    if (!task) return fail(std::move(task).error());
    if (!*task) return fail(fmt::format("unsupported component tool {}", offer.tool));
    return load_component_plan_parts_for(std::move(**task), component_root);
}

ComponentActionRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task) {
    ComponentActionRequest request{manifest.validate().ok(), manifest.name, task.component, task.action, std::nullopt,
                             task.into_offer()};
    if (const auto* action = manifest.action(task.action))
        request.declared_action = ComponentActionRequirement{action->capability, action->scope_argument};
    return request;
}

}  // namespace quarvel::agent
