// Cancelling a task the Gateway asks to cancel: the agent keeps no cancellation state and does
// not stop workers itself. It asks the installed "process" component, through its "cancel"
// action, to end whatever it runs under the task's key; the task then ends through its normal
// path and its outcome is delivered like any other.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "authorization/agent_kernel.hpp"
#include "config/timing.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "runtime/blocking_pool.hpp"

namespace quarvel::agent {

struct CancellationContext {
    AgentKernel& kernel;  // used only from the awaiting task
    const std::filesystem::path& component_root;
    const Clock& clock;
    BlockingPool& pool;  // reading the manifest and the component call run here
    Millis call_limit;
};

// One cancellation attempt for `task_id`: a fresh "cancel-{uuid}" component task with the
// arguments {"task_key": task_id}, admitted by the kernel (an approval it asks for is dropped,
// never posted), executed with the request id "cancel:{task_id}". Success means the component
// answered "executed". Errors: "read process component manifest: {}", "parse process component
// manifest: {}", "process cancellation rejected: {}", "process cancellation unexpectedly
// requires approval", "start process cancellation component: {}", "execute process
// cancellation: {}", "process cancellation failed: {}", "unexpected process cancellation
// response: {}".
boost::asio::awaitable<Status> signal_process_cancellation(const CancellationContext& context, const TaskId& task_id);

}  // namespace quarvel::agent
