#include "execution/task_worker.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/clock_wait.hpp"
#include "delivery/completion_handoff.hpp"
#include "delivery/pending_completion.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/core/event_line.hpp"
#include "tools/builtin.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr Millis builtin_default_limit = 5s;

protocol::TaskOutcome failed(std::string code, std::string message) {
    return protocol::TaskOutcome::failed(protocol::TaskFailure{std::move(code), std::move(message), false});
}

std::string diagnostic(const component_api::ComponentResponse& response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

}  // namespace

Result<Millis, protocol::TaskFailure> task_execution_timeout(std::optional<std::uint64_t> deadline_ms,
                                                             std::uint64_t now_ms, Millis default_limit) {
    if (!deadline_ms) return default_limit;
    if (now_ms >= *deadline_ms)
        return fail(protocol::TaskFailure{"task_deadline_exceeded", "task deadline elapsed before execution", false});
    const auto remaining = Millis(static_cast<Millis::rep>(std::min<std::uint64_t>(
        *deadline_ms - now_ms, static_cast<std::uint64_t>(default_limit.count()))));
    return std::min(default_limit, remaining);
}

Millis component_execution_ceiling(const protocol::TaskOffer& offer) {
    const ToolRow* row = tool_row(offer.tool);
    if (!row) return kUnlistedToolCeiling;
    if (!row->timeout_argument || !offer.arguments.is_object()) return row->ceiling;
    auto timeout = offer.arguments.find(*row->timeout_argument);
    // Only a non-negative JSON integer counts; 1.5 or -5 leave the row's ceiling as it is.
    const bool non_negative_integer =
        timeout != offer.arguments.end() &&
        (timeout->is_number_unsigned() || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0));
    if (!non_negative_integer) return row->ceiling;
    auto t = timeout->get<std::uint64_t>();
    return t < 300000 ? Millis(static_cast<Millis::rep>(t) + 2000) : 302000ms;
}

protocol::TaskOutcome execute_claimed_task(const TaskId& task_id, Millis limit, const ComponentExecutionPlan& plan) {
    auto process = start_component(plan.component_dir, plan.manifest, plan.fence);
    if (!process) {
        // Never a run without the fence the operator asked for: the task fails, nothing ran.
        const bool unfenced = process.error().kind() == component_runtime::ProcessHostError::Kind::WriteFence;
        return failed(unfenced ? "write_fence_unavailable" : "component_runtime_error",
                      fmt::format("start component: {}", process.error().message()));
    }
    auto response = plan.execution.execute(plan.manifest, *process, component_request_id(task_id), limit);
    // The process is stopped and reaped by its owner's destructor, whatever happened.
    if (!response) return protocol::TaskOutcome::failed(component_execution_failure(response.error()));
    const auto& payload = response->payload;
    if (auto executed = payload.as_executed()) return protocol::TaskOutcome::succeeded(executed->result);
    if (auto error = payload.as_error())
        return protocol::TaskOutcome::failed(
            protocol::TaskFailure{error->error.code, error->error.message, error->error.retryable});
    return failed("component_protocol_error",
                  fmt::format("component returned unexpected response: {}", diagnostic(payload)));
}

namespace {

struct Worker {
    ClaimedTask task;
    ResourceDomain domain;
    TaskWorkerContext context;
};

// Stores the outcome, trying again while the file system refuses (a full disk, a read-only
// remount, no descriptor left): the outcome is all that is left of what the task did, so it
// is kept until it is on disk. The task keeps its slot meanwhile, so a lasting fault stops the
// agent from taking more work whose outcomes it could not keep. Only a shutdown gives it up;
// the next start then declares the task's session.
// `stored` is the first attempt's result, made in the job that fitted the record.
asio::awaitable<Status> store_outcome(const PendingCompletion& record, const TaskWorkerContext& context,
                                      Status stored) {
    Millis pause = context.store_retry;
    for (std::uint64_t attempt = 1;; ++attempt) {
        if (stored || shutdown_requested(context.shutdown)) co_return stored;
        err_line("AGENT_COMPLETION_STORE_DEFERRED task_id={} attempt={} retry_ms={} error={}", record.task_id(),
                 attempt, pause.count(), stored.error());
        co_await wait_for(*context.clock, pause);
        pause = std::min(pause * 2, context.store_retry_cap);
        auto store = [&record, &context] { return store_pending_completion(context.pending_root, record); };
        stored = co_await run_blocking(*context.pool, std::move(store));
    }
}

// The record as it can be stored, and the first attempt to store it: one job on the pool.
struct FittedRecord {
    PendingCompletion record;
    Status stored;
};

// g++ 12 reports Asio's own frame deallocation of this coroutine as mismatched with its
// allocation (both are Asio's operator new/delete pair); the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<WorkerStatus> work(std::shared_ptr<Worker> worker) {
    auto& task = worker->task;
    auto& context = worker->context;
    auto domain = worker->domain;
    auto permit = co_await context.scheduler.acquire(std::move(domain));
    if (!permit) co_return fail(std::move(permit).error());

    const auto& offer = task.offer();
    const auto now = context.clock->now_millis();
    std::optional<protocol::TaskOutcome> outcome;
    if (task.is_builtin()) {
        auto limit = task_execution_timeout(offer.deadline_ms, now, builtin_default_limit);
        if (!limit) {
            outcome = protocol::TaskOutcome::failed(limit.error());
        } else if (auto result = execute_builtin(offer)) {
            outcome = protocol::TaskOutcome::succeeded(std::move(*result));
        } else {
            outcome = failed("executor_unavailable", "authorized tool has no runtime executor in this slice");
        }
    } else {
        auto limit = task_execution_timeout(offer.deadline_ms, now, component_execution_ceiling(offer));
        if (!limit) {
            outcome = protocol::TaskOutcome::failed(limit.error());
        } else {
            const auto& plan = task.component()->plan;
            auto job = [&offer, &plan, limit = *limit] { return execute_claimed_task(offer.task_id, limit, plan); };
            try {
                outcome = co_await run_blocking(*context.pool, std::move(job));
            } catch (const std::exception& e) {
                co_return fail(fmt::format("component worker join failed: {}", e.what()));
            }
        }
    }

    // An outcome no journal file could hold becomes a failure that fits, so the task still ends
    // with exactly one outcome and the journal never holds a file it cannot load again.
    PendingCompletion built{context.claim_session_id, offer.idempotency_key,
                            protocol::TaskCompleted{offer.task_id, std::move(*outcome)}};
    auto fit_and_store = [built = std::move(built), &context]() mutable {
        FittedRecord fitted{storable_pending_completion(std::move(built)), {}};
        fitted.stored = store_pending_completion(context.pending_root, fitted.record);
        return fitted;
    };
    FittedRecord fitted = co_await run_blocking(*context.pool, std::move(fit_and_store));
    PendingCompletion record = std::move(fitted.record);

    // Durable first: an outcome is never sent before its journal file is on stable storage.
    if (auto stored = co_await store_outcome(record, context, std::move(fitted.stored)); !stored)
        co_return fail(std::move(stored).error());

    auto handed_off = co_await handoff_pending_completion(*context.client, context.state, context.claim_session,
                                                          record, context.pending_root, *context.pool);
    if (!small_outcome(record.completed.outcome)) co_await release_on_pool(*context.pool, std::move(record));
    // The permit goes only now, with the worker: the task keeps its locks through delivery.
    if (!handed_off) {
        auto error = std::move(handed_off).error();
        co_return fail(WorkerFailure{std::move(error.message), !error.unreachable});
    }
    co_return WorkerStatus{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// The worker's records live on the heap; the coroutine frame holds a pointer to them.
asio::awaitable<WorkerStatus> run_task_worker(ClaimedTask task, ResourceDomain domain, TaskWorkerContext context) {
    return work(std::make_shared<Worker>(Worker{std::move(task), std::move(domain), std::move(context)}));
}

}  // namespace quarvel::agent
