// One task worker: waits for the scheduler's permit, runs the claimed task (the built-in echo
// inline, a component in its own process on the blocking pool), turns whatever happened
// into exactly one outcome (one no journal file could hold becomes a "task_outcome_too_large"
// failure), stores it durably and hands it to the Gateway. The permit is held
// until the handoff is done, so a task keeps its slot and locks through delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "admission/offer_authorization.hpp"
#include "component_execution/authorized_execution.hpp"
#include "config/timing.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/progress.hpp"
#include "scheduler/agent_scheduler.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// The time a task may run: the default, or less when its deadline is closer; the
// "task_deadline_exceeded" failure when the deadline has passed.
Result<Millis, protocol::TaskFailure> task_execution_timeout(std::optional<std::uint64_t> deadline_ms,
                                                             std::uint64_t now_ms, Millis default_limit);

// The default time limit of a component task, by tool ("timeout_ms" counts for the tools that
// run commands).
Millis component_execution_ceiling(const protocol::TaskOffer& offer);

// The blocking job of a component task: start its process, send the one "execute" request
// with request id "component:{task id}", map the answer to an outcome. Never on the runtime's
// threads.
protocol::TaskOutcome execute_claimed_task(const TaskId& task_id, Millis limit, const ComponentExecutionPlan& plan);

// Everything a worker shares with the run loop, copied when the worker starts.
struct TaskWorkerContext {
    std::shared_ptr<HttpClient> client;
    EnrollmentState state;
    SessionId claim_session_id;                  // the session the task was claimed in
    protocol::SessionCredentials claim_session;  // and its credentials
    AgentScheduler scheduler;
    std::filesystem::path pending_root;
    std::shared_ptr<BlockingPool> pool;
    std::shared_ptr<const Clock> clock;
    // A store the file system refuses is tried again until it succeeds or this is set.
    ShutdownFlag shutdown = make_shutdown_flag();
    Millis store_retry = Timing{}.outcome_store_retry;
    Millis store_retry_cap = Timing{}.outcome_store_retry_cap;
};

// What kept a worker from delivering its outcome. `gateway_answered`: the Gateway answered the
// handoff without taking the outcome (a refusal, or a reconciliation that found the task not
// final), so the session's channel still works and the stored record only waits for recovery.
struct WorkerFailure {
    WorkerFailure(std::string text, bool answered = false) : message(std::move(text)), gateway_answered(answered) {}
    std::string message;
    bool gateway_answered = false;
};
using WorkerStatus = Result<void, WorkerFailure>;

// The worker. Ends with success once the outcome was delivered (or set aside), or with what
// kept it from that: a closed scheduler, a store still failing when the agent stops, a failed
// handoff.
boost::asio::awaitable<WorkerStatus> run_task_worker(ClaimedTask task, ResourceDomain domain,
                                                     TaskWorkerContext context);

}  // namespace quarvel::agent
