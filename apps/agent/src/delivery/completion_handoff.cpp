/*
 * Drives one stored outcome from its journal file to the Gateway, then settles the file. The post
 * comes first: a 2xx leads straight to removal, and any other status to a second request whose
 * verdict picks removal, quarantine or an error that leaves the file alone. The file is touched
 * only after the Gateway has answered, so stopping earlier loses nothing. No state is kept between
 * calls; the coroutines and their pool jobs work through references to the caller's record and
 * paths.
 */
#include "delivery/completion_handoff.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarvel/core/event_line.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::string_view invalid_device_id = "invalid device id in Agent state";

// Valid means that `DeviceId` accepts the text; the parsed id is dropped, as the requests send the
// state's own string.
bool device_id_valid(const EnrollmentState& state) { return DeviceId::create(state.device_id).ok(); }

// The receipt's member `name` when the receipt is an object naming `status` as its variant.
const json::Json* receipt_member(const json::Json& receipt, std::string_view status, const char* name) {
    // The pointer returned on success points into `receipt` and lives no longer than it. A receipt
    // {"status":"failed","error":{}} asked for "succeeded" gives null, as does one without the
    // member.
    if (!receipt.is_object()) return nullptr;
    auto tag = receipt.find("status");
    // The type check must come before `get_ref`, which throws when the value is not a string.
    if (tag == receipt.end() || !tag->is_string() || tag->get_ref<const std::string&>() != status) return nullptr;
    auto member = receipt.find(name);
    return member == receipt.end() ? nullptr : &*member;
}

// Runs a journal operation on the blocking pool. A job that throws (it should not: the
// operations return their errors) still leaves the file pending and says why.
template <class F>
asio::awaitable<Status> on_pool(BlockingPool& pool, F job, std::string_view what) {
    // The await has to happen inside the try block: the job's exception surfaces when the
    // coroutine resumes here, not when the job is handed over.
    try {
        co_return co_await run_blocking(pool, std::move(job));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("{}: {}", what, e.what()));
    }
}

}  // namespace

bool small_outcome(const protocol::TaskOutcome& outcome) {
    // An outcome that is not a success counts as small without a look at its size.
    const auto* succeeded = std::get_if<protocol::TaskOutcome::Succeeded>(&outcome.value);
    if (!succeeded) return true;
    // Depth first with an explicit stack; a container is refused before its children are
    // pushed when they alone would exceed the budget, so the walk never outgrows it.
    std::size_t nodes = 0;
    // Counts string values and object keys; numbers, booleans and nulls count only as nodes.
    std::size_t bytes = 0;
    // Holds pointers into `outcome`, so the walk copies no JSON. The explicit stack also keeps
    // deep nesting off the thread's call stack.
    std::vector<const json::Json*> pending{&succeeded->result};
    while (!pending.empty()) {
        const json::Json& value = *pending.back();
        pending.pop_back();
        ++nodes;
        if (value.is_string()) {
            bytes += value.get_ref<const std::string&>().size();
        } else if (value.is_structured()) {
            // Counts the values visited, those waiting and this container's children. A top-level
            // array of 255 elements gives 1 + 0 + 255 = 256 and goes on; one of 256 gives 257 and
            // is refused.
            if (nodes + pending.size() + value.size() > small_outcome_nodes) return false;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // Only object iterators have a key; `key()` throws on an array's.
                if (value.is_object()) bytes += it.key().size();
                pending.push_back(&*it);
            }
        }
        // Both limits are inclusive: exactly 64 KiB of text is still small. A string adds its
        // stored length without being scanned, so a huge one is refused at little cost.
        if (nodes > small_outcome_nodes || bytes > small_outcome_bytes) return false;
    }
    return true;
}

asio::awaitable<Status> remove_delivered_completion(const PendingCompletion& record,
                                                    const std::filesystem::path& pending_root, BlockingPool& pool) {
    // Captures by reference, which holds because this coroutine stays suspended until the job is
    // done; the caller must keep both objects alive until then.
    auto remove = [&pending_root, &record] { return remove_pending_completion(pending_root, record.task_id()); };
    co_return co_await on_pool(pool, std::move(remove), "remove pending completion journal");
}

asio::awaitable<Status> quarantine_conflicting_completion(const PendingCompletion& record,
                                                          const std::filesystem::path& pending_root,
                                                          BlockingPool& pool, const std::string& reason,
                                                          const std::string& detail) {
    // Drops the value of a successful move, so that the job returns the plain `Status` that
    // `on_pool` expects.
    auto quarantine = [&pending_root, &record, &reason]() -> Status {
        auto moved = quarantine_pending_completion(pending_root, record, reason);
        if (!moved) return fail(std::move(moved).error());
        return {};
    };
    auto quarantined = co_await on_pool(pool, std::move(quarantine), "quarantine pending completion");
    // The conflict line is written only once the file has moved. After a failed move nothing is
    // logged and the error goes to the caller, with the record still pending.
    if (!quarantined) co_return quarantined;
    write_raw(EventStream::Stderr,
              fmt::format("AGENT_COMPLETION_RECONCILIATION_CONFLICT task_id={} detail={}\n", record.task_id(), detail));
    co_return Status{};
}

asio::awaitable<Result<PostOutcome>> post_pending_completion(HttpClient& client, const EnrollmentState& state,
                                                            const protocol::SessionCredentials& credentials,
                                                            const PendingCompletion& record, BlockingPool& pool) {
    if (!device_id_valid(state)) co_return fail(std::string(invalid_device_id));
    // nlohmann::json keeps keys sorted: completed, device_id, session_id, session_token.
    protocol::SessionCredentials sender{state.device_id, credentials.session_id, credentials.session_token};
    // The job refers to `sender` in this coroutine's frame, which outlives it because both ways of
    // encoding finish before the post starts.
    auto encode = [&sender, &record] { return gateway_body_text(sender.with("completed", record.completed.to_json())); };
    std::string body;
    if (small_outcome(record.completed.outcome))
        body = encode();
    else
        body = co_await run_blocking(pool, std::move(encode));
    auto response = co_await client.post_json(gateway::endpoint_url(state.gateway, gateway::path::completed),
                                              std::move(body));
    // Only a missing answer is an error here. An HTTP refusal, even a 500, is a normal result with
    // `delivered` false, which is what lets the caller go on to reconcile.
    if (!response) co_return fail(control_transport_failure("send pending completion", response.error()));
    if (gateway::is_success(response->status)) co_return PostOutcome{true, response->status, {}};
    co_return PostOutcome{false, response->status, std::move(response->body)};
}

asio::awaitable<Result<ReconciliationVerdict, DeliveryError>> reconcile_pending_completion(
    HttpClient& client, const EnrollmentState& state, const protocol::SessionCredentials& credentials,
    const PendingCompletion& record) {
    // Marked unreachable although nothing was sent: the id is the same for each record, so a
    // recovery pass should stop instead of failing on them one by one.
    if (!device_id_valid(state)) co_return fail(DeliveryError{std::string(invalid_device_id), true});
    protocol::TaskCompletionReconciliationRequest request{state.device_id, credentials.session_id,
                                                          credentials.session_token, record.task_id().str(),
                                                          record.idempotency_key.str()};
    json::Json body = request.to_json();
    std::string_view path = gateway::path::reconcile_completion;
    std::string_view origin = state.gateway;
    auto response = co_await post_to_gateway(client, origin, path, body);
    if (!response)
        co_return fail(DeliveryError{
            control_transport_failure("reconcile pending completion transport failed", response.error()), true});
    // The status is looked at before `body_error`, so a refusal is reported as one even if its
    // body could not be read in full.
    if (!gateway::is_success(response->status))
        co_return fail(fmt::format("Gateway completion reconciliation rejected ({}): {}",
                                   gateway::status_display(response->status), response->body));
    // The Gateway did answer, so this error is not marked unreachable and a recovery pass goes on
    // to its next record.
    if (response->body_error)
        co_return fail(control_transport_failure("reconcile pending completion transport failed", *response->body_error));
    auto answer = json::decode<protocol::TaskCompletionReconciliationResponse>(response->body);
    if (!answer) co_return fail(fmt::format("decode completion reconciliation response: {}", answer.error()));
    // Tested before the receipt, which counts for nothing while the task is not final.
    if (!answer->terminal) co_return ReconciliationVerdict::NotTerminal;
    if (answer->receipt && completion_receipt_matches(*answer->receipt, record))
        co_return ReconciliationVerdict::TerminalMatching;
    co_return ReconciliationVerdict::TerminalConflicting;
}

bool completion_receipt_matches(const json::Json& receipt, const PendingCompletion& record) {
    const auto& outcome = record.completed.outcome.value;
    if (const auto* succeeded = std::get_if<protocol::TaskOutcome::Succeeded>(&outcome)) {
        const json::Json* result = receipt_member(receipt, "succeeded", "result");
        return result != nullptr && json::strict_equal(*result, succeeded->result);
    }
    // `std::get` throws for any other alternative, so a further kind of outcome would need its own
    // branch above this line.
    const auto& failed = std::get<protocol::TaskOutcome::Failed>(outcome);
    const json::Json* error = receipt_member(receipt, "failed", "error");
    return error != nullptr && json::strict_equal(*error, failed.error.to_json());
}

asio::awaitable<Result<void, DeliveryError>> handoff_pending_completion(
    HttpClient& client, const EnrollmentState& state, const protocol::SessionCredentials& credentials,
    const PendingCompletion& record, const std::filesystem::path& pending_root, BlockingPool& pool) {
    // The post fails only unanswered (or with an invalid device id): nothing about this record.
    auto posted = co_await post_pending_completion(client, state, credentials, record, pool);
    if (!posted) co_return fail(DeliveryError{std::move(posted).error(), true});
    Status settled;
    if (posted->delivered) {
        settled = co_await remove_delivered_completion(record, pending_root, pool);
    } else {
        // Refused: perhaps an earlier post of this outcome arrived and only its answer was lost.
        auto verdict = co_await reconcile_pending_completion(client, state, credentials, record);
        // Passed on with its own `unreachable` flag, which decides whether a recovery pass stops;
        // the status of the refused post is not reported in this case.
        if (!verdict) co_return fail(std::move(verdict).error());
        switch (*verdict) {
            case ReconciliationVerdict::TerminalMatching:
                settled = co_await remove_delivered_completion(record, pending_root, pool);
                break;
            case ReconciliationVerdict::NotTerminal:
                // Reports the answer to the post, not to the reconciliation. If the post got a 503
                // and the task is not final, the error carries the 503 and its body, and the file
                // stays for a later attempt.
                co_return fail(DeliveryError{fmt::format("pending completion handoff rejected ({}): {}",
                                                         gateway::status_display(posted->status), posted->body)});
            case ReconciliationVerdict::TerminalConflicting: {
                // The Gateway's final record differs: this outcome must never be sent again, nor lost.
                std::string reason = "completion_handoff_terminal_conflict_" + gateway::status_display(posted->status);
                // `reason` is a named local because the pool job reads it by reference until the
                // await ends.
                settled = co_await quarantine_conflicting_completion(record, pending_root, pool, reason, posted->body);
                break;
            }
        }
    }
    // The file operation failed after the Gateway had answered. The error concerns this record
    // alone, so it is not marked unreachable; if the file is still there, a later attempt starts
    // again with the post.
    if (!settled) co_return fail(DeliveryError{std::move(settled).error()});
    co_return Result<void, DeliveryError>{};
}

}  // namespace quarvel::agent
