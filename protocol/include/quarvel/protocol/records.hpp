// Every JSON body exchanged with the Gateway. Sent records have `to_json`; every record the
// Gateway reads (the device's records here, for the reference Gateway) or the agent reads has
// `from_json`, which reports the first problem as text and never yields a partly read record.
// Decode a whole body with json::decode<T>(text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/approval_id.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::protocol {

using json::Json;

// ---- sent by the agent ----

struct EnrollmentRequest {
    std::string enrollment_token;
    std::string device_public_key;
    std::string hostname;
    std::string platform;
    std::string agent_version;

    // Refuses an empty or all-white-space (Unicode White_Space) token, host name, platform
    // or version.
    static Result<EnrollmentRequest> create(std::string enrollment_token, std::string device_public_key,
                                            std::string hostname, std::string platform,
                                            std::string agent_version);
    Json to_json() const;
    // Reads the fields in the order above, then checks them as `create` does.
    static Result<EnrollmentRequest> from_json(const Json& value);
};

struct PendingEnrollmentRequest {
    std::string device_public_key;
    std::string hostname;
    std::string platform;
    std::string agent_version;
    Json to_json() const;
    static Result<PendingEnrollmentRequest> from_json(const Json& value);
};

struct DeviceHello {
    DeviceId device_id;
    std::string hostname;
    std::string platform;
    std::string agent_version;
    std::set<Capability> capabilities;  // a set: written in ascending byte order, without duplicates
    std::map<std::string, Capability> tool_routes;  // keys in ascending byte order
    Json to_json() const;
    static Result<DeviceHello> from_json(const Json& value);
};

struct DeviceProof {
    std::string nonce;
    std::string signature;  // lower-case hex of the 64-byte signature
    Json to_json() const;
    static Result<DeviceProof> from_json(const Json& value);
};

// Separates device-authentication signatures from every other use of a device key; the agent
// signs with it and the Gateway checks with it, so both take it from here.
inline constexpr std::string_view device_proof_context = "quarvel-vavu-device-auth3\n";
static_assert(device_proof_context.size() == 26);

// The bytes a device signs to prove itself: the context label, the device id, "\n", the agent
// version, "\n", the nonce.
std::string device_proof_message(std::string_view device_id, std::string_view agent_version, std::string_view nonce);

struct ExecutionStatus {
    bool ready = false;
    std::uint64_t running_tasks = 0;  // saturated to 32 bits on the wire
    std::uint64_t queued_tasks = 0;
    Json to_json() const;
    // Counts above 32 bits are refused, as they are never sent.
    static Result<ExecutionStatus> from_json(const Json& value);
};

struct Heartbeat {
    DeviceId device_id;
    std::uint64_t timestamp_ms = 0;
    ExecutionStatus execution;
    Json to_json() const;
    static Result<Heartbeat> from_json(const Json& value);
};

struct HeartbeatRequest {
    std::string device_id;
    std::string session_id;
    std::string session_token;
    Heartbeat heartbeat;
    std::string agent_version;
    Json to_json() const;
    static Result<HeartbeatRequest> from_json(const Json& value);
};

struct AgentTaskPollBatchRequest {
    std::string device_id;
    std::string session_id;
    std::string session_token;
    std::uint32_t max_tasks = 0;
    Json to_json() const;
    static Result<AgentTaskPollBatchRequest> from_json(const Json& value);
};

struct TaskRejected {
    TaskId task_id;
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::uint64_t> retry_after_ms;
    Json to_json() const;
    static Result<TaskRejected> from_json(const Json& value);
};

struct TaskAccepted {
    TaskId task_id;
    Json to_json() const;
    static Result<TaskAccepted> from_json(const Json& value);
};

struct ApprovalRequested {
    ApprovalId approval_id;
    TaskId task_id;
    Capability capability;
    std::optional<std::string> scope;
    std::string reason;
    std::uint64_t created_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
    Json to_json() const;
    static Result<ApprovalRequested> from_json(const Json& value);
};

struct TaskFailure {
    std::string code;
    std::string message;
    bool retryable = false;
    Json to_json() const;
    static Result<TaskFailure> from_json(const Json& value);
    bool operator==(const TaskFailure&) const = default;
};

// {"status":"succeeded","result":...} or {"status":"failed","error":{...}}.
struct TaskOutcome {
    struct Succeeded {
        Json result;
    };
    struct Failed {
        TaskFailure error;
    };
    std::variant<Succeeded, Failed> value;

    static TaskOutcome succeeded(Json result) { return {Succeeded{std::move(result)}}; }
    static TaskOutcome failed(TaskFailure error) { return {Failed{std::move(error)}}; }
    bool is_succeeded() const { return std::holds_alternative<Succeeded>(value); }
    Json to_json() const;
    static Result<TaskOutcome> from_json(const Json& value);
};

struct TaskCompleted {
    TaskId task_id;
    TaskOutcome outcome;
    Json to_json() const;
    static Result<TaskCompleted> from_json(const Json& value);
};

struct TaskCheckpoint {
    TaskId task_id;
    IdempotencyKey idempotency_key;
    std::optional<std::uint64_t> last_event_sequence;
    bool completed = false;
    Json to_json() const;
    static Result<TaskCheckpoint> from_json(const Json& value);
};

struct Resume {
    DeviceId device_id;
    std::optional<SessionId> previous_session_id;
    std::vector<TaskCheckpoint> checkpoints;
    Json to_json() const;
    static Result<Resume> from_json(const Json& value);
};

struct TaskCompletionReconciliationRequest {
    std::string device_id;
    std::string session_id;
    std::string session_token;
    std::string task_id;
    std::string idempotency_key;
    Json to_json() const;
    // The task id and key must be a valid TaskId and IdempotencyKey.
    static Result<TaskCompletionReconciliationRequest> from_json(const Json& value);
};

// The three session credential fields plus one named field.
struct SessionCredentials {
    std::string device_id;
    std::string session_id;
    std::string session_token;
    Json with(std::string_view field, Json value) const;
    // Reads the three fields of a session request body; its other fields are left alone.
    static Result<SessionCredentials> from_json(const Json& value);
};

// ---- received by the agent ----

struct EnrollmentAccepted {
    DeviceId device_id;
    std::string credential_id;
    static Result<EnrollmentAccepted> from_json(const Json& value);
};

struct AuthenticationChallenge {
    std::string nonce;
    static Result<AuthenticationChallenge> from_json(const Json& value);
};

std::string default_security_mode();

struct DeviceAccepted {
    SessionId session_id;
    std::string session_token;
    std::uint64_t heartbeat_interval_ms = 0;
    std::uint64_t server_time_ms = 0;
    std::string security_mode;  // "trusted" when the Gateway sent none
    static Result<DeviceAccepted> from_json(const Json& value);
};

struct TaskOffer {
    TaskId task_id;
    std::string tool;
    Json arguments;
    IdempotencyKey idempotency_key;
    std::optional<std::uint64_t> deadline_ms;
    static Result<TaskOffer> from_json(const Json& value);
};

// The answer of the poll endpoint: all offers, or an error for the first bad one.
Result<std::vector<TaskOffer>> parse_task_offers(std::string_view body);

// One element of an offer array that could not be read as a TaskOffer: why, and its task id
// when the element is an object whose single `task_id` member is a valid TaskId.
struct UnreadableOffer {
    std::optional<TaskId> task_id;
    std::string error;  // at most max_unreadable_error bytes, then "..."
};
inline constexpr std::size_t max_unreadable_error = 1024;

// One element of an offer batch, in the order the Gateway sent it.
struct BatchEntry {
    std::variant<TaskOffer, UnreadableOffer> value;

    const TaskOffer* offer() const { return std::get_if<TaskOffer>(&value); }
    const UnreadableOffer* unreadable() const { return std::get_if<UnreadableOffer>(&value); }
    // The offer's task id, or the one read from an unreadable element (none when unknown).
    const TaskId* task_id() const;
};

// The answer of the poll endpoint read element by element, so that one offer the agent cannot
// read does not hide the others.
struct OfferBatch {
    std::vector<BatchEntry> entries;  // the first `limit` elements
    std::size_t left_unread = 0;      // elements past the limit: neither decoded nor kept

    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    static OfferBatch of(std::vector<TaskOffer> offers);
};

// Reads a poll answer that is a JSON array whose elements can be told apart (strings end,
// brackets pair, elements are separated by commas) even when an element is not valid JSON or
// nests deeper than the strict reader allows. The first `limit` elements are decoded one by
// one; the rest are only counted. A body that is not such an array fails with the strict
// reader's error, as parse_task_offers gives it.
Result<OfferBatch> parse_offer_batch(std::string_view body, std::size_t limit);
// The answer of the cancellations endpoint.
Result<std::vector<TaskId>> parse_task_ids(std::string_view body);

struct TaskCompletionReconciliationResponse {
    bool terminal = false;
    std::optional<Json> receipt;
    static Result<TaskCompletionReconciliationResponse> from_json(const Json& value);
};

struct LocalOAuthApprovalResponse {
    std::string redirect_url;
    static Result<LocalOAuthApprovalResponse> from_json(const Json& value);
};

}  // namespace quarvel::protocol
