// Running what the kernel admitted for a component action: right before the one "execute"
// request is sent, the manifest and the running executable are checked to still be the ones
// that were authorized. (The admission itself is admission/component_admission.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "component_execution/component_fence.hpp"
#include "component_execution/component_task.hpp"
#include "quarvel/component_api/records.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

class ComponentExecutionError {
public:
    enum class Kind { Host, ManifestChanged, ComponentMismatch, InspectAuthorizedEntrypoint, EntrypointMismatch };

    static ComponentExecutionError host(component_runtime::ProcessHostError error);
    static ComponentExecutionError manifest_changed();
    static ComponentExecutionError component_mismatch(std::string authorized, std::string manifest);
    static ComponentExecutionError inspect_authorized_entrypoint(std::string io_error);
    static ComponentExecutionError entrypoint_mismatch();

    Kind kind() const { return kind_; }
    const std::optional<component_runtime::ProcessHostError>& host_error() const { return host_; }
    // "component process execution failed: {host error}", "component manifest changed after
    // authorization", ...
    std::string message() const;
    bool operator==(const ComponentExecutionError&) const = default;

private:
    explicit ComponentExecutionError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<component_runtime::ProcessHostError> host_;
    std::string first_;   // authorized name, or the I/O error
    std::string second_;  // the manifest's name
};

std::ostream& operator<<(std::ostream& out, const ComponentExecutionError& e);

// The manifest as it was when the kernel admitted the task.
struct ManifestSnapshot {
    std::string name;
    std::string version;
    std::string entrypoint;
    std::vector<std::string> capabilities;
    std::vector<component_runtime::ComponentAction> actions;

    static ManifestSnapshot of(const component_runtime::ComponentManifest& manifest) {
        return {manifest.name, manifest.version, manifest.entrypoint, manifest.capabilities, manifest.actions};
    }
    // Name, version, entrypoint, then both lists element by element in order.
    bool matches(const component_runtime::ComponentManifest& manifest) const;
};

class AuthorizedComponentExecution {
public:
    AuthorizedComponentExecution(ManifestSnapshot manifest, ComponentTask task)
        : manifest_(std::move(manifest)), task_(std::move(task)) {}

    // Checks the manifest snapshot, the component name and the running entrypoint, then
    // sends one "execute" request with `request_id` and waits at most `limit`.
    Result<component_api::ResponseEnvelope, ComponentExecutionError> execute(
        const component_runtime::ComponentManifest& current, component_runtime::ComponentProcess& process,
        std::string request_id, std::chrono::nanoseconds limit) const;

    const ManifestSnapshot& manifest() const { return manifest_; }
    const ComponentTask& task() const { return task_; }
    const std::optional<std::uint64_t>& deadline() const { return task_.deadline; }
    const TaskId& task_id() const { return task_.task_id; }
    const std::string& component() const { return task_.component; }
    const std::string& action() const { return task_.action; }
    const json::Json& arguments() const { return task_.arguments; }

private:
    ManifestSnapshot manifest_;
    ComponentTask task_;
};

// The component half of a claimed component task.
struct ComponentExecutionPlan {
    AuthorizedComponentExecution execution;
    std::filesystem::path component_dir;
    component_runtime::ComponentManifest manifest;
    std::optional<ComponentFence> fence = std::nullopt;  // the write fence it starts in, when on
};

// The task failure for an execution error; never retryable. A response timeout warns that
// the action may have happened without a receipt.
protocol::TaskFailure component_execution_failure(const ComponentExecutionError& error);

// "component:{task id}", the request id of a task's execute request.
std::string component_request_id(const TaskId& task_id);

}  // namespace quarvel::agent
