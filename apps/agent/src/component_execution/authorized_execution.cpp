/*
 * Sends an authorized task to a component process that is already running, but only after checking
 * that the component is still the one that was authorized. The checks go from the manifest to the
 * component name to the resolved entrypoint path, and the first that fails ends the call before
 * any request is sent. Each failure is a ComponentExecutionError, which
 * component_execution_failure turns into the task failure to report.
 */
#include "component_execution/authorized_execution.hpp"

#include <fmt/format.h>

#include "quarvel/platform/paths.hpp"

namespace quarvel::agent {

namespace cr = component_runtime;

// The only factory here that sets `host_`, which message() dereferences for Kind::Host. An error
// of that kind therefore has to be made through this function.
ComponentExecutionError ComponentExecutionError::host(cr::ProcessHostError error) {
    ComponentExecutionError e(Kind::Host);
    e.host_ = std::move(error);
    return e;
}
ComponentExecutionError ComponentExecutionError::manifest_changed() { return ComponentExecutionError(Kind::ManifestChanged); }
ComponentExecutionError ComponentExecutionError::component_mismatch(std::string authorized, std::string manifest) {
    ComponentExecutionError e(Kind::ComponentMismatch);
    e.first_ = std::move(authorized);
    e.second_ = std::move(manifest);
    return e;
}
// `first_` holds the I/O error text here but the authorized component's name in a mismatch, so
// message() has to read it according to the kind.
ComponentExecutionError ComponentExecutionError::inspect_authorized_entrypoint(std::string io_error) {
    ComponentExecutionError e(Kind::InspectAuthorizedEntrypoint);
    e.first_ = std::move(io_error);
    return e;
}
ComponentExecutionError ComponentExecutionError::entrypoint_mismatch() {
    return ComponentExecutionError(Kind::EntrypointMismatch);
}

std::string ComponentExecutionError::message() const {
    switch (kind_) {
        case Kind::Host: return fmt::format("component process execution failed: {}", host_->message());
        case Kind::ManifestChanged: return "component manifest changed after authorization";
        case Kind::ComponentMismatch:
            return fmt::format("authorized component {} does not match manifest {}", first_, second_);
        case Kind::InspectAuthorizedEntrypoint: return fmt::format("inspect authorized component entrypoint: {}", first_);
        case Kind::EntrypointMismatch: return "running component process does not match the authorized manifest entrypoint";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ComponentExecutionError& e) { return out << e.message(); }

// Compares field by field, so a changed version, capability or action is enough to void the
// authorization, even when the name and entrypoint are the same.
bool ManifestSnapshot::matches(const cr::ComponentManifest& manifest) const {
    return name == manifest.name && version == manifest.version && entrypoint == manifest.entrypoint &&
           capabilities == manifest.capabilities && actions == manifest.actions;
}

Result<component_api::ResponseEnvelope, ComponentExecutionError> AuthorizedComponentExecution::execute(
    const cr::ComponentManifest& current, cr::ComponentProcess& process, std::string request_id,
    std::chrono::nanoseconds limit) const {
    if (!manifest_.matches(current)) return fail(ComponentExecutionError::manifest_changed());
    // A manifest that matches its snapshot does not prove that the task was meant for this
    // component, so the task's own component name is compared as well.
    if (task_.component != current.name)
        return fail(ComponentExecutionError::component_mismatch(task_.component, current.name));

    // The executable behind the entrypoint may have been swapped since the process started.
    auto entrypoint = platform::canonical_path(process.component_dir() / current.entrypoint);
    // Resolving the path can itself fail. That is reported apart from a mismatch, with the
    // system's error text.
    if (!entrypoint) return fail(ComponentExecutionError::inspect_authorized_entrypoint(entrypoint.error().message()));
    if (*entrypoint != process.entrypoint()) return fail(ComponentExecutionError::entrypoint_mismatch());

    // The action and its arguments come from the stored task and not from the caller, who supplies
    // only the request id and the time limit.
    component_api::RequestEnvelope request{component_api::ComponentApiVersion::current(), std::move(request_id),
                                           component_api::ComponentRequest::execute(task_.action, task_.arguments)};
    auto response = process.call_with_timeout(std::move(request), limit);
    if (!response) return fail(ComponentExecutionError::host(std::move(response).error()));
    return std::move(*response);
}

// A response timeout gets its own code because the component may already have acted on the
// request: no answer does not mean that nothing happened. Every other error, failed checks
// included, becomes "component_runtime_error".
protocol::TaskFailure component_execution_failure(const ComponentExecutionError& error) {
    // The kind is tested first, so host_error() is dereferenced only for a host error.
    bool timed_out = error.kind() == ComponentExecutionError::Kind::Host &&
                     error.host_error()->kind() == cr::ProcessHostError::Kind::ResponseTimeout;
    if (timed_out)
        return {"component_receipt_timeout",
                fmt::format("execute component: {}; no terminal receipt was received. If the operation may mutate "
                            "external state, verify that state before any retry",
                            error.message()),
                false};
    return {"component_runtime_error", fmt::format("execute component: {}", error.message()), false};
}

// The id depends on the task id alone, so the same task always gets the same request id: a task id
// printed as "t1" gives "component:t1".
std::string component_request_id(const TaskId& task_id) { return fmt::format("component:{}", task_id.str()); }

}  // namespace quarvel::agent
