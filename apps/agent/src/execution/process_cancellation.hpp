// Cancelling a task the Gateway asks to cancel: the agent keeps no cancellation state and does
// not stop workers itself. It asks the installed "process" component, through its "cancel"
// action, to end whatever it runs under the task's key; the task then ends through its normal
// path and its outcome is delivered like any other.
//
// The attempt comes in three steps, so that the kernel is asked on its owner's task while the
// component call, which may hang up to its limit, runs wherever the caller can afford it:
//
//   auto component = load_process_component(root);                 // blocking: reads the manifest
//   auto admitted = admit_process_cancellation(kernel, component, task_id, now);  // the kernel's task
//   Status sent = send_process_cancellation(*admitted, limit);     // blocking: the component call
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "authorization/agent_kernel.hpp"
#include "component_execution/authorized_execution.hpp"
#include "config/timing.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The installed "process" component, read once for the cancellations of one poll.
struct ProcessComponent {
    std::filesystem::path dir;
    component_runtime::ComponentManifest manifest;
    std::optional<ComponentFence> fence = std::nullopt;  // the write fence it starts in, when on
};

// Errors: those of locating the component, "read process component manifest: {}", "parse
// process component manifest: {}".
Result<std::shared_ptr<const ProcessComponent>> load_process_component(const std::filesystem::path& component_root,
                                                                       std::optional<ComponentFence> fence = std::nullopt);

// One cancellation the kernel admitted, ready to be sent.
struct AdmittedCancellation {
    TaskId task_id;  // the task to cancel
    std::shared_ptr<const ProcessComponent> component;
    AuthorizedComponentExecution execution;
    std::string request_id;  // "cancel:{task_id}"
};

// A fresh "cancel-{uuid}" component task with the arguments {"task_key": task_id}, put to the
// kernel; an approval it asks for is dropped, never posted. Errors: "generate cancellation task
// id", "generate cancellation idempotency key", "process cancellation rejected: {}", "process
// cancellation unexpectedly requires approval".
Result<AdmittedCancellation> admit_process_cancellation(AgentKernel& kernel,
                                                        std::shared_ptr<const ProcessComponent> component,
                                                        const TaskId& task_id, std::uint64_t now_millis);

// Starts the component, sends the one request and waits at most `limit`; success means it
// answered "executed". The process is stopped and reaped whatever happens. Errors: "start
// process cancellation component: {}", "execute process cancellation: {}", "process
// cancellation failed: {}", "unexpected process cancellation response: {}".
Status send_process_cancellation(const AdmittedCancellation& cancellation, Millis limit);

}  // namespace quarvel::agent
