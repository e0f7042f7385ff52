#include "quarvel/protocol/records.hpp"

#include <limits>

#include "quarvel/core/utf8.hpp"

namespace quarvel::protocol {
namespace {

// Empty or only Unicode white space (the White_Space property, not only ASCII).
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

std::uint32_t saturate_u32(std::uint64_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

}  // namespace

Result<EnrollmentRequest> EnrollmentRequest::create(std::string enrollment_token, std::string device_public_key,
                                                    std::string hostname, std::string platform,
                                                    std::string agent_version) {
    if (blank(enrollment_token) || blank(hostname) || blank(platform) || blank(agent_version))
        return fail("enrollment token, hostname, platform, and agent version must be non-empty");
    return EnrollmentRequest{std::move(enrollment_token), std::move(device_public_key), std::move(hostname),
                             std::move(platform), std::move(agent_version)};
}

Json EnrollmentRequest::to_json() const {
    return Json{{"enrollment_token", enrollment_token},
                {"device_public_key", device_public_key},
                {"hostname", hostname},
                {"platform", platform},
                {"agent_version", agent_version}};
}

Json PendingEnrollmentRequest::to_json() const {
    return Json{{"device_public_key", device_public_key},
                {"hostname", hostname},
                {"platform", platform},
                {"agent_version", agent_version}};
}

Json DeviceHello::to_json() const {
    Json routes = Json::object();
    for (const auto& [tool, capability] : tool_routes) routes[tool] = capability.str();
    Json caps = Json::array();
    for (const auto& c : capabilities) caps.push_back(c.str());
    return Json{{"device_id", device_id.str()}, {"hostname", hostname},        {"platform", platform},
                {"agent_version", agent_version}, {"capabilities", std::move(caps)}, {"tool_routes", std::move(routes)}};
}

Json DeviceProof::to_json() const { return Json{{"nonce", nonce}, {"signature", signature}}; }

Json ExecutionStatus::to_json() const {
    return Json{{"ready", ready},
                {"running_tasks", saturate_u32(running_tasks)},
                {"queued_tasks", saturate_u32(queued_tasks)}};
}

Json Heartbeat::to_json() const {
    return Json{{"device_id", device_id.str()}, {"timestamp_ms", timestamp_ms}, {"execution", execution.to_json()}};
}

Json HeartbeatRequest::to_json() const {
    return Json{{"device_id", device_id},
                {"session_id", session_id},
                {"session_token", session_token},
                {"heartbeat", heartbeat.to_json()},
                {"agent_version", agent_version}};
}

Json AgentTaskPollBatchRequest::to_json() const {
    return Json{{"device_id", device_id},
                {"session_id", session_id},
                {"session_token", session_token},
                {"max_tasks", max_tasks}};
}

Json TaskRejected::to_json() const {
    Json j{{"task_id", task_id.str()}, {"code", code}, {"message", message}, {"retryable", retryable}};
    if (retry_after_ms) j["retry_after_ms"] = *retry_after_ms;
    return j;
}

Json TaskAccepted::to_json() const { return Json{{"task_id", task_id.str()}}; }

Json ApprovalRequested::to_json() const {
    Json j{{"approval_id", approval_id.str()}, {"task_id", task_id.str()},
           {"capability", capability.str()},   {"reason", reason},
           {"created_at_ms", created_at_ms},   {"expires_at_ms", expires_at_ms}};
    if (scope) j["scope"] = *scope;
    return j;
}

Json TaskFailure::to_json() const { return Json{{"code", code}, {"message", message}, {"retryable", retryable}}; }

Result<TaskFailure> TaskFailure::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskFailure"));
    QUARVEL_TRY(code, r.required_string("code"));
    QUARVEL_TRY(message, r.required_string("message"));
    QUARVEL_TRY(retryable, r.required_bool("retryable"));
    return TaskFailure{std::move(code), std::move(message), retryable};
}

Json TaskOutcome::to_json() const {
    if (const auto* s = std::get_if<Succeeded>(&value)) return Json{{"status", "succeeded"}, {"result", s->result}};
    const auto& f = std::get<Failed>(value);
    return Json{{"status", "failed"}, {"error", f.error.to_json()}};
}

Result<TaskOutcome> TaskOutcome::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "internally tagged enum TaskOutcome"));
    QUARVEL_TRY(status_json, r.required("status"));
    QUARVEL_TRY(status, json::as_string(*status_json));
    if (status == "succeeded") {
        QUARVEL_TRY(result, r.required("result"));
        return TaskOutcome::succeeded(*result);
    }
    if (status == "failed") {
        QUARVEL_TRY(error, r.required("error"));
        QUARVEL_TRY(failure, TaskFailure::from_json(*error));
        return TaskOutcome::failed(std::move(failure));
    }
    return fail(json::located(*status_json,
                              fmt::format("unknown variant `{}`, expected `succeeded` or `failed`", status)));
}

Json TaskCompleted::to_json() const { return Json{{"task_id", task_id.str()}, {"outcome", outcome.to_json()}}; }

Result<TaskCompleted> TaskCompleted::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskCompleted"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(outcome_json, r.required("outcome"));
    QUARVEL_TRY(outcome, TaskOutcome::from_json(*outcome_json));
    return TaskCompleted{std::move(task_id), std::move(outcome)};
}

Json TaskCheckpoint::to_json() const {
    Json j{{"task_id", task_id.str()}, {"idempotency_key", idempotency_key.str()}, {"completed", completed}};
    if (last_event_sequence) j["last_event_sequence"] = *last_event_sequence;
    return j;
}

Json Resume::to_json() const {
    Json checkpoint_list = Json::array();
    for (const auto& c : checkpoints) checkpoint_list.push_back(c.to_json());
    Json j{{"device_id", device_id.str()}, {"checkpoints", std::move(checkpoint_list)}};
    if (previous_session_id) j["previous_session_id"] = previous_session_id->str();
    return j;
}

Json TaskCompletionReconciliationRequest::to_json() const {
    return Json{{"device_id", device_id},
                {"session_id", session_id},
                {"session_token", session_token},
                {"task_id", task_id},
                {"idempotency_key", idempotency_key}};
}

Json SessionCredentials::with(std::string_view field, Json value) const {
    Json j{{"device_id", device_id}, {"session_id", session_id}, {"session_token", session_token}};
    j[std::string(field)] = std::move(value);
    return j;
}

Result<EnrollmentAccepted> EnrollmentAccepted::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct EnrollmentAccepted"));
    QUARVEL_TRY(device_id, r.required_id<DeviceId>("device_id"));
    QUARVEL_TRY(credential_id, r.required_string("credential_id"));
    return EnrollmentAccepted{std::move(device_id), std::move(credential_id)};
}

Result<AuthenticationChallenge> AuthenticationChallenge::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct AuthenticationChallenge"));
    QUARVEL_TRY(nonce, r.required_string("nonce"));
    return AuthenticationChallenge{std::move(nonce)};
}

std::string default_security_mode() { return "trusted"; }

Result<DeviceAccepted> DeviceAccepted::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct DeviceAccepted"));
    QUARVEL_TRY(session_id, r.required_id<SessionId>("session_id"));
    QUARVEL_TRY(session_token, r.required_string("session_token"));
    QUARVEL_TRY(heartbeat_interval_ms, r.required_u64("heartbeat_interval_ms"));
    QUARVEL_TRY(server_time_ms, r.required_u64("server_time_ms"));
    // Absent means the default; a null is a type error, not "absent".
    std::string mode = default_security_mode();
    if (r.object().contains("security_mode")) {
        QUARVEL_TRY(given, json::as_string(r.object().at("security_mode")));
        mode = std::move(given);
    }
    return DeviceAccepted{std::move(session_id), std::move(session_token), heartbeat_interval_ms, server_time_ms,
                          std::move(mode)};
}

Result<TaskOffer> TaskOffer::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskOffer"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(tool, r.required_string("tool"));
    QUARVEL_TRY(arguments, r.required("arguments"));
    QUARVEL_TRY(idempotency_key, r.required_id<IdempotencyKey>("idempotency_key"));
    QUARVEL_TRY(deadline_ms, r.optional_u64("deadline_ms"));
    return TaskOffer{std::move(task_id), std::move(tool), *arguments, std::move(idempotency_key), deadline_ms};
}

Result<std::vector<TaskOffer>> parse_task_offers(std::string_view body) {
    return json::decode_with(body, [](const Json& offers) {
        return json::decode_array<TaskOffer>(offers, [](const Json& v) { return TaskOffer::from_json(v); });
    });
}

Result<std::vector<TaskId>> parse_task_ids(std::string_view body) {
    return json::decode_with(body, [](const Json& ids) {
        return json::decode_array<TaskId>(ids, [](const Json& v) { return json::as_id<TaskId>(v); });
    });
}

Result<TaskCompletionReconciliationResponse> TaskCompletionReconciliationResponse::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskCompletionReconciliationResponse"));
    QUARVEL_TRY(terminal, r.required_bool("terminal"));
    std::optional<Json> receipt;
    if (const Json* given = r.optional("receipt")) receipt = *given;
    return TaskCompletionReconciliationResponse{terminal, std::move(receipt)};
}

Result<LocalOAuthApprovalResponse> LocalOAuthApprovalResponse::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct LocalOAuthApprovalResponse"));
    QUARVEL_TRY(redirect_url, r.required_string("redirect_url"));
    return LocalOAuthApprovalResponse{std::move(redirect_url)};
}

}  // namespace quarvel::protocol
