#include "delivery/completion_recovery.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "delivery/completion_handoff.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

protocol::SessionCredentials credentials_of(const RecoveryContext& context) {
    return {context.state.device_id, context.session.session_id.str(), context.session.session_token};
}

// The group's records as completed checkpoints, and the session's tasks still running here as
// unfinished ones, in task id order. A task both stored and still running (its worker is
// handing it off) counts as completed.
std::vector<protocol::TaskCheckpoint> checkpoints_of(const std::vector<PendingCompletion>& group,
                                                     const std::vector<protocol::TaskCheckpoint>& running) {
    std::vector<protocol::TaskCheckpoint> checkpoints;
    checkpoints.reserve(group.size() + running.size());
    std::set<std::string> stored;
    for (const auto& record : group) {
        checkpoints.push_back(protocol::TaskCheckpoint{record.task_id(), record.idempotency_key, std::nullopt, true});
        stored.insert(record.task_id().str());
    }
    if (running.empty()) return checkpoints;
    for (const auto& task : running)
        if (!stored.contains(task.task_id.str())) checkpoints.push_back(task);
    std::sort(checkpoints.begin(), checkpoints.end(),
              [](const auto& a, const auto& b) { return a.task_id.str() < b.task_id.str(); });
    return checkpoints;
}

const std::vector<protocol::TaskCheckpoint>& running_in(const RecoveryContext& context, const SessionId& session) {
    static const std::vector<protocol::TaskCheckpoint> none;
    if (!context.unfinished) return none;
    const auto found = context.unfinished->find(session.str());
    return found == context.unfinished->end() ? none : found->second;
}

// The first error of a pass. A record the Gateway keeps refusing must not hold back the
// records after it, so a pass goes on past such an error and reports it at the end; only an
// unanswered request (every later one would wait as long) or a shutdown ends it at once.
class FirstError {
public:
    void note(DeliveryError error) {
        if (!first_) first_ = std::move(error);
    }
    // Whether the pass must stop now.
    bool note_and_stop(DeliveryError error) {
        const bool stop = error.unreachable;
        note(std::move(error));
        return stop;
    }
    bool any() const { return first_.has_value(); }
    Failure<DeliveryError> take() { return fail(std::move(*first_)); }

private:
    std::optional<DeliveryError> first_;
};

const DeliveryError interrupted_error{reconciliation_interrupted, true};

// Hands off every record in order under the current session.
asio::awaitable<Result<void, DeliveryError>> hand_off_all(const RecoveryContext& context,
                                                          const std::vector<PendingCompletion>& group,
                                                          const RecoveryHooks& hooks, FirstError& errors) {
    const auto credentials = credentials_of(context);
    for (const auto& record : group) {
        if (hooks.interrupted()) co_return fail(interrupted_error);
        auto handed = co_await handoff_pending_completion(context.client, context.state, credentials, record,
                                                          context.pending_root, context.pool);
        hooks.mark_progress();
        if (!handed && errors.note_and_stop(std::move(handed).error())) co_return errors.take();
    }
    co_return Result<void, DeliveryError>{};
}

// The group procedure; an error says whether later groups may still be tried. Records it is
// done with are freed on the pool (see release_on_pool).
asio::awaitable<Result<bool, DeliveryError>> recover_records(const RecoveryContext& context,
                                                             std::vector<PendingCompletion>& group,
                                                             const RecoveryHooks& hooks) {
    if (group.empty()) co_return true;
    const SessionId previous = group.front().previous_session_id;
    for (const auto& record : group)
        if (record.previous_session_id != previous)
            co_return fail(DeliveryError{"pending completion recovery group mixes previous sessions"});

    FirstError errors;
    // The Gateway knows the tasks of its own session: no declaration needed.
    if (previous == context.session.session_id) {
        auto handed = co_await hand_off_all(context, group, hooks, errors);
        if (!handed) co_return fail(std::move(handed).error());
        if (errors.any()) co_return errors.take();
        co_return true;
    }

    const auto credentials = credentials_of(context);
    for (;;) {
        if (hooks.interrupted()) co_return fail(interrupted_error);
        hooks.mark_progress();
        const auto checkpoints = checkpoints_of(group, running_in(context, previous));
        auto answer = co_await send_resume_declaration(context.client, context.state, context.session, previous,
                                                       checkpoints);
        if (!answer) {
            errors.note(DeliveryError{std::move(answer).error(), true});
            co_return errors.take();
        }
        hooks.mark_progress();
        if (gateway::is_success(answer->status)) {
            auto handed = co_await hand_off_all(context, group, hooks, errors);
            if (!handed) co_return fail(std::move(handed).error());
            if (errors.any()) co_return errors.take();
            co_return true;
        }

        // Refused: settle what the Gateway already holds, and declare only the rest again. A
        // record that fails here stays on disk and out of the later cycles of this pass.
        const auto status = gateway::status_display(answer->status);
        std::vector<PendingCompletion> unresolved;
        std::size_t failed = 0;
        for (auto& record : group) {
            if (hooks.interrupted()) co_return fail(interrupted_error);
            auto verdict = co_await reconcile_pending_completion(context.client, context.state, credentials, record);
            hooks.mark_progress();
            if (!verdict) {
                if (errors.note_and_stop(std::move(verdict).error())) co_return errors.take();
                ++failed;
                continue;
            }
            Status settled;
            switch (*verdict) {
                case ReconciliationVerdict::TerminalMatching:
                    settled = co_await remove_delivered_completion(record, context.pending_root, context.pool);
                    break;
                case ReconciliationVerdict::TerminalConflicting: {
                    const std::string reason = "resume_terminal_conflict_" + status;
                    settled = co_await quarantine_conflicting_completion(record, context.pending_root, context.pool,
                                                                         reason, answer->body);
                    break;
                }
                case ReconciliationVerdict::NotTerminal: unresolved.push_back(std::move(record)); break;
            }
            if (!settled) {
                errors.note(DeliveryError{std::move(settled).error()});
                ++failed;
            }
        }
        if (unresolved.empty()) {
            if (errors.any()) co_return errors.take();
            co_return false;
        }
        // Each further cycle resolves at least one record, so the cycles end.
        if (unresolved.size() + failed == group.size()) {
            errors.note(DeliveryError{
                fmt::format("pending completion batch resume rejected ({}): {}", status, answer->body)});
            co_return errors.take();
        }
        auto settled = std::exchange(group, std::move(unresolved));
        co_await release_on_pool(context.pool, std::move(settled));
    }
}

asio::awaitable<Result<bool, DeliveryError>> recover_group(const RecoveryContext& context,
                                                           std::vector<PendingCompletion> group,
                                                           const RecoveryHooks& hooks) {
    auto recovered = co_await recover_records(context, group, hooks);
    co_await release_on_pool(context.pool, std::move(group));
    co_return recovered;
}

}  // namespace

PendingGroups group_pending_completions(std::vector<PendingCompletion> records) {
    PendingGroups groups;
    for (auto& record : records) {
        auto key = record.previous_session_id.str();
        groups[std::move(key)].push_back(std::move(record));
    }
    return groups;
}

asio::awaitable<Result<ResumeAnswer>> send_resume_declaration(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session,
    const SessionId& previous_session, const std::vector<protocol::TaskCheckpoint>& checkpoints) {
    auto device_id = DeviceId::create(state.device_id);
    if (!device_id) co_return fail("invalid device id in Agent state");
    protocol::Resume resume{std::move(*device_id), previous_session, checkpoints};
    // nlohmann::json keeps keys sorted: device_id, resume, session_id, session_token.
    protocol::SessionCredentials sender{state.device_id, session.session_id.str(), session.session_token};
    json::Json body = sender.with("resume", resume.to_json());
    std::string_view path = gateway::path::resume;
    std::string_view origin = state.gateway;
    auto response = co_await post_to_gateway(client, origin, path, body);
    if (!response)
        co_return fail(control_transport_failure("resume pending completion transport failed", response.error()));
    co_return ResumeAnswer{response->status, std::move(response->body)};
}

asio::awaitable<Result<bool>> recover_pending_completion_group(const RecoveryContext& context,
                                                               std::vector<PendingCompletion> group,
                                                               const RecoveryHooks& hooks) {
    auto recovered = co_await recover_group(context, std::move(group), hooks);
    if (!recovered) co_return fail(std::move(recovered).error().message);
    co_return *recovered;
}

asio::awaitable<Result<RecoveryPass>> recover_pending_completions(const RecoveryContext& context) {
    auto load = [root = context.pending_root] { return load_pending_completions(root); };
    auto loaded = co_await run_blocking(context.pool, std::move(load));
    if (!loaded) co_return fail(std::move(loaded).error());
    const RecoveryPass pass{loaded->records.size(), loaded->waiting};
    auto groups = group_pending_completions(std::move(loaded->records));
    const RecoveryHooks no_hooks;
    // A group that fails over one of its records leaves the later groups their turn.
    FirstError errors;
    for (auto& [key, group] : groups) {
        auto recovered = co_await recover_group(context, std::move(group), no_hooks);
        if (!recovered && errors.note_and_stop(std::move(recovered).error())) break;
    }
    if (errors.any()) co_return fail(errors.take().error.message);
    co_return pass;
}

}  // namespace quarvel::agent
