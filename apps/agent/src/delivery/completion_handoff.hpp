// Delivering one stored outcome to the Gateway: post it, ask the Gateway what it holds when
// the post is refused, and then remove the journal file (the Gateway holds this outcome),
// quarantine it (the Gateway holds a different final outcome) or keep it for a later attempt.
// The Gateway's answers alone decide; nothing here sleeps or retries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "delivery/pending_completion.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// One answered post: delivered (2xx, body not read), or refused with its status and body text.
struct PostOutcome {
    bool delivered = false;
    unsigned status = 0;
    std::string body;  // empty when delivered
};

// Why a record is still pending. `unreachable`: the request never got an answer (or the device
// id is invalid), so every other record would fail the same way, each after a full time limit;
// otherwise the Gateway or the file system answered about this record alone.
struct DeliveryError {
    DeliveryError(std::string text, bool gateway_unreachable = false)
        : message(std::move(text)), unreachable(gateway_unreachable) {}
    std::string message;
    bool unreachable = false;
};

enum class ReconciliationVerdict {
    NotTerminal,          // the Gateway holds no final state ("terminal" false)
    TerminalMatching,     // final, and its receipt is the stored outcome
    TerminalConflicting,  // final, without a receipt or with a different one
};

// In every request the device id is the agent state's (checked first: "invalid device id in
// Agent state", and nothing is sent); the session id and token are the credentials'. The
// Gateway origin is the state's `gateway`.

// Whether encoding or freeing the outcome is quicker than a round trip to the blocking pool: a
// failure, or a result of at most `small_outcome_nodes` values holding at most
// `small_outcome_bytes` of text. Only larger ones go to the pool, where they cannot hold the
// runtime's threads.
inline constexpr std::size_t small_outcome_nodes = 256;
inline constexpr std::size_t small_outcome_bytes = 64 * 1024;
bool small_outcome(const protocol::TaskOutcome& outcome);

// POSTs {completed, device_id, session_id, session_token} to "/v3/device/tasks/completed".
// A body that is not small is encoded on `pool`: a large result takes the runtime's threads
// for too long. A transport failure: "send pending completion: transport_class={} io_kind={}".
boost::asio::awaitable<Result<PostOutcome>> post_pending_completion(HttpClient& client, const EnrollmentState& state,
                                                                   const protocol::SessionCredentials& credentials,
                                                                   const PendingCompletion& record, BlockingPool& pool);

// Asks "/v3/device/tasks/reconcile-completion" what the Gateway holds for the task. Errors:
// "reconcile pending completion transport failed: transport_class={} io_kind={}",
// "Gateway completion reconciliation rejected ({status}): {body}",
// "decode completion reconciliation response: {error}".
boost::asio::awaitable<Result<ReconciliationVerdict, DeliveryError>> reconcile_pending_completion(
    HttpClient& client, const EnrollmentState& state, const protocol::SessionCredentials& credentials,
    const PendingCompletion& record);

// Whether the Gateway's receipt is the stored outcome: an object whose "status" string names the
// same variant and whose "result" (or "error", as code, message, retryable) is exactly equal
// (1.0 never equals 1). Other members of the receipt are ignored.
bool completion_receipt_matches(const json::Json& receipt, const PendingCompletion& record);

// Post, reconcile on any non-2xx, then remove / quarantine / keep. Success means the file was
// removed or quarantined; an error means it is still pending. The refused post with a
// non-final Gateway state gives "pending completion handoff rejected ({status}): {body}". A
// conflict quarantines with the reason "completion_handoff_terminal_conflict_{status}" and
// writes "AGENT_COMPLETION_RECONCILIATION_CONFLICT task_id={} detail={post body}". The file
// operations run on `pool`, never on the runtime's threads. Every argument must outlive the
// returned awaitable.
boost::asio::awaitable<Result<void, DeliveryError>> handoff_pending_completion(
    HttpClient& client, const EnrollmentState& state, const protocol::SessionCredentials& credentials,
    const PendingCompletion& record, const std::filesystem::path& pending_root, BlockingPool& pool);

// The two endings of a record the Gateway has answered for, shared with completion recovery.
// Removal: the Gateway holds this outcome. Quarantine: it holds a different final one; the file
// moves aside under `reason`, then "AGENT_COMPLETION_RECONCILIATION_CONFLICT task_id={} detail={}"
// is written with `detail`. Both run their file work on `pool`.
boost::asio::awaitable<Status> remove_delivered_completion(const PendingCompletion& record,
                                                           const std::filesystem::path& pending_root,
                                                           BlockingPool& pool);
boost::asio::awaitable<Status> quarantine_conflicting_completion(const PendingCompletion& record,
                                                                 const std::filesystem::path& pending_root,
                                                                 BlockingPool& pool, const std::string& reason,
                                                                 const std::string& detail);

}  // namespace quarvel::agent
