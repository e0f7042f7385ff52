// Which installed component serves a task offer, and what is loaded to run it: the
// component task (the offer addressed to one component action) and the plan parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "authorization/agent_kernel.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

struct ComponentTask {
    std::optional<std::uint64_t> deadline;
    TaskId task_id;
    IdempotencyKey idempotency_key;
    std::string component;
    std::string action;
    json::Json arguments;

    // The offer the kernel binds approvals and rejections to: same task id, idempotency
    // key, arguments and deadline, tool "component:{component}:{action}".
    protocol::TaskOffer into_offer() const;
};

// The task for the component action (installed under `component_root`) whose tool route
// equals the offer's tool, nothing when no installed component serves it, or the discovery
// error. When the tool's row names an argument the agent adds (process.exec's `_task_key`)
// and the arguments are an object, that argument is set to the task id.
Result<std::optional<ComponentTask>> component_task_from_offer(const protocol::TaskOffer& offer,
                                                               const std::filesystem::path& component_root);

struct ComponentPlanParts {
    ComponentTask task;
    std::filesystem::path component_dir;  // component root joined with the name, not canonical
    component_runtime::ComponentManifest manifest;
};

// The task, its directory and its manifest read from "component.json"; "unsupported
// component tool {tool}" when no component serves the offer.
Result<ComponentPlanParts> load_component_plan_parts(const protocol::TaskOffer& offer,
                                                     const std::filesystem::path& component_root);
// The same for a task already found (so discovery is not repeated).
Result<ComponentPlanParts> load_component_plan_parts_for(ComponentTask task,
                                                         const std::filesystem::path& component_root);

// What the kernel decides a component request on.
ComponentActionRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task);

}  // namespace quarvel::agent
