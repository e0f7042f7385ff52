#include "quarvel/protocol/records.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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

Result<EnrollmentRequest> EnrollmentRequest::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct EnrollmentRequest"));
    QUARVEL_TRY(token, r.required_string("enrollment_token"));
    QUARVEL_TRY(pending, PendingEnrollmentRequest::from_json(value));
    return create(std::move(token), std::move(pending.device_public_key), std::move(pending.hostname),
                  std::move(pending.platform), std::move(pending.agent_version));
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

Result<PendingEnrollmentRequest> PendingEnrollmentRequest::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct PendingEnrollmentRequest"));
    QUARVEL_TRY(key, r.required_string("device_public_key"));
    QUARVEL_TRY(hostname, r.required_string("hostname"));
    QUARVEL_TRY(platform, r.required_string("platform"));
    QUARVEL_TRY(version, r.required_string("agent_version"));
    return PendingEnrollmentRequest{std::move(key), std::move(hostname), std::move(platform), std::move(version)};
}

Json DeviceHello::to_json() const {
    Json routes = Json::object();
    for (const auto& [tool, capability] : tool_routes) routes[tool] = capability.str();
    Json caps = Json::array();
    for (const auto& c : capabilities) caps.push_back(c.str());
    return Json{{"device_id", device_id.str()}, {"hostname", hostname},        {"platform", platform},
                {"agent_version", agent_version}, {"capabilities", std::move(caps)}, {"tool_routes", std::move(routes)}};
}

Result<DeviceHello> DeviceHello::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct DeviceHello"));
    QUARVEL_TRY(device_id, r.required_id<DeviceId>("device_id"));
    QUARVEL_TRY(hostname, r.required_string("hostname"));
    QUARVEL_TRY(platform, r.required_string("platform"));
    QUARVEL_TRY(version, r.required_string("agent_version"));
    QUARVEL_TRY(capabilities_json, r.required("capabilities"));
    QUARVEL_TRY(capabilities, json::decode_array<Capability>(*capabilities_json, json::as_id<Capability>));
    QUARVEL_TRY(routes_json, r.required("tool_routes"));
    QUARVEL_TRY(routes, json::ObjectReader::of(*routes_json, "a map"));
    std::map<std::string, Capability> tool_routes;
    for (const auto& [tool, capability] : routes.object().items()) {
        QUARVEL_TRY(checked, json::as_id<Capability>(capability));
        tool_routes.emplace(tool, std::move(checked));
    }
    return DeviceHello{std::move(device_id), std::move(hostname),
                       std::move(platform),  std::move(version),
                       std::set<Capability>(capabilities.begin(), capabilities.end()), std::move(tool_routes)};
}

Json DeviceProof::to_json() const { return Json{{"nonce", nonce}, {"signature", signature}}; }

Result<DeviceProof> DeviceProof::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct DeviceProof"));
    QUARVEL_TRY(nonce, r.required_string("nonce"));
    QUARVEL_TRY(signature, r.required_string("signature"));
    return DeviceProof{std::move(nonce), std::move(signature)};
}

std::string device_proof_message(std::string_view device_id, std::string_view agent_version, std::string_view nonce) {
    std::string message;
    message.reserve(device_proof_context.size() + device_id.size() + agent_version.size() + nonce.size() + 2);
    message.append(device_proof_context);
    message.append(device_id);
    message.push_back('\n');
    message.append(agent_version);
    message.push_back('\n');
    message.append(nonce);
    return message;
}

Json ExecutionStatus::to_json() const {
    return Json{{"ready", ready},
                {"running_tasks", saturate_u32(running_tasks)},
                {"queued_tasks", saturate_u32(queued_tasks)}};
}

Result<ExecutionStatus> ExecutionStatus::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct ExecutionStatus"));
    QUARVEL_TRY(ready, r.required_bool("ready"));
    QUARVEL_TRY(running, r.required_u32("running_tasks"));
    QUARVEL_TRY(queued, r.required_u32("queued_tasks"));
    return ExecutionStatus{ready, running, queued};
}

Json Heartbeat::to_json() const {
    return Json{{"device_id", device_id.str()}, {"timestamp_ms", timestamp_ms}, {"execution", execution.to_json()}};
}

Result<Heartbeat> Heartbeat::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct Heartbeat"));
    QUARVEL_TRY(device_id, r.required_id<DeviceId>("device_id"));
    QUARVEL_TRY(timestamp_ms, r.required_u64("timestamp_ms"));
    QUARVEL_TRY(execution_json, r.required("execution"));
    QUARVEL_TRY(execution, ExecutionStatus::from_json(*execution_json));
    return Heartbeat{std::move(device_id), timestamp_ms, execution};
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

Result<HeartbeatRequest> HeartbeatRequest::from_json(const Json& value) {
    QUARVEL_TRY(credentials, SessionCredentials::from_json(value));
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct HeartbeatRequest"));
    QUARVEL_TRY(heartbeat_json, r.required("heartbeat"));
    // The heartbeat must be an object before the version is looked at, as it always was.
    QUARVEL_TRY(heartbeat_object, json::ObjectReader::of(*heartbeat_json, "struct Heartbeat"));
    QUARVEL_TRY(version, r.required_string("agent_version"));
    QUARVEL_TRY(heartbeat, Heartbeat::from_json(heartbeat_object.object()));
    return HeartbeatRequest{std::move(credentials.device_id), std::move(credentials.session_id),
                            std::move(credentials.session_token), std::move(heartbeat), std::move(version)};
}

Result<AgentTaskPollBatchRequest> AgentTaskPollBatchRequest::from_json(const Json& value) {
    QUARVEL_TRY(credentials, SessionCredentials::from_json(value));
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct AgentTaskPollBatchRequest"));
    QUARVEL_TRY(max_tasks, r.required_u32("max_tasks"));
    return AgentTaskPollBatchRequest{std::move(credentials.device_id), std::move(credentials.session_id),
                                     std::move(credentials.session_token), max_tasks};
}

Json TaskRejected::to_json() const {
    Json j{{"task_id", task_id.str()}, {"code", code}, {"message", message}, {"retryable", retryable}};
    if (retry_after_ms) j["retry_after_ms"] = *retry_after_ms;
    return j;
}

Result<TaskRejected> TaskRejected::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskRejected"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(code, r.required_string("code"));
    QUARVEL_TRY(message, r.required_string("message"));
    QUARVEL_TRY(retryable, r.required_bool("retryable"));
    QUARVEL_TRY(retry_after_ms, r.optional_u64("retry_after_ms"));
    return TaskRejected{std::move(task_id), std::move(code), std::move(message), retryable, retry_after_ms};
}

Json TaskAccepted::to_json() const { return Json{{"task_id", task_id.str()}}; }

Result<TaskAccepted> TaskAccepted::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskAccepted"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    return TaskAccepted{std::move(task_id)};
}

Json ApprovalRequested::to_json() const {
    Json j{{"approval_id", approval_id.str()}, {"task_id", task_id.str()},
           {"capability", capability.str()},   {"reason", reason},
           {"created_at_ms", created_at_ms},   {"expires_at_ms", expires_at_ms}};
    if (scope) j["scope"] = *scope;
    return j;
}

Result<ApprovalRequested> ApprovalRequested::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct ApprovalRequested"));
    QUARVEL_TRY(approval_text, r.required_string("approval_id"));
    auto approval_id = ApprovalId::create(std::move(approval_text));
    if (!approval_id) return fail("approval_id is not a valid approval id: " + debug(approval_id.error()));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(capability, r.required_id<Capability>("capability"));
    QUARVEL_TRY(scope, r.optional_string("scope"));
    QUARVEL_TRY(reason, r.required_string("reason"));
    QUARVEL_TRY(created_at_ms, r.required_u64("created_at_ms"));
    QUARVEL_TRY(expires_at_ms, r.required_u64("expires_at_ms"));
    return ApprovalRequested{std::move(*approval_id), std::move(task_id), std::move(capability), std::move(scope),
                             std::move(reason),       created_at_ms,      expires_at_ms};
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

Result<TaskCheckpoint> TaskCheckpoint::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskCheckpoint"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(key, r.required_id<IdempotencyKey>("idempotency_key"));
    QUARVEL_TRY(sequence, r.optional_u64("last_event_sequence"));
    QUARVEL_TRY(completed, r.required_bool("completed"));
    return TaskCheckpoint{std::move(task_id), std::move(key), sequence, completed};
}

Json Resume::to_json() const {
    Json checkpoint_list = Json::array();
    for (const auto& c : checkpoints) checkpoint_list.push_back(c.to_json());
    Json j{{"device_id", device_id.str()}, {"checkpoints", std::move(checkpoint_list)}};
    if (previous_session_id) j["previous_session_id"] = previous_session_id->str();
    return j;
}

Result<Resume> Resume::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct Resume"));
    QUARVEL_TRY(device_id, r.required_id<DeviceId>("device_id"));
    QUARVEL_TRY(previous, r.optional_id<SessionId>("previous_session_id"));
    QUARVEL_TRY(list, r.required("checkpoints"));
    QUARVEL_TRY(checkpoints, json::decode_array<TaskCheckpoint>(*list, [](const Json& item) {
        return TaskCheckpoint::from_json(item);
    }));
    return Resume{std::move(device_id), std::move(previous), std::move(checkpoints)};
}

Json TaskCompletionReconciliationRequest::to_json() const {
    return Json{{"device_id", device_id},
                {"session_id", session_id},
                {"session_token", session_token},
                {"task_id", task_id},
                {"idempotency_key", idempotency_key}};
}

Result<TaskCompletionReconciliationRequest> TaskCompletionReconciliationRequest::from_json(const Json& value) {
    QUARVEL_TRY(credentials, SessionCredentials::from_json(value));
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct TaskCompletionReconciliationRequest"));
    QUARVEL_TRY(task_id, r.required_id<TaskId>("task_id"));
    QUARVEL_TRY(key, r.required_id<IdempotencyKey>("idempotency_key"));
    return TaskCompletionReconciliationRequest{std::move(credentials.device_id), std::move(credentials.session_id),
                                               std::move(credentials.session_token), task_id.str(), key.str()};
}

Json SessionCredentials::with(std::string_view field, Json value) const {
    Json j{{"device_id", device_id}, {"session_id", session_id}, {"session_token", session_token}};
    j[std::string(field)] = std::move(value);
    return j;
}

Result<SessionCredentials> SessionCredentials::from_json(const Json& value) {
    QUARVEL_TRY(r, json::ObjectReader::of(value, "struct SessionCredentials"));
    QUARVEL_TRY(device_id, r.required_string("device_id"));
    QUARVEL_TRY(session_id, r.required_string("session_id"));
    QUARVEL_TRY(session_token, r.required_string("session_token"));
    return SessionCredentials{std::move(device_id), std::move(session_id), std::move(session_token)};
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

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && json_space(text[at])) ++at;
    return at;
}

// Just past the string whose opening quote is at `at`; none when it never closes.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::nullopt;
}

// Just past the value that starts at `at`: a string, a container whose brackets pair (nesting
// is counted, not recursed into, so any depth is delimited), or a run of scalar characters.
// None when the value does not end inside `text`. Whether the value is valid JSON is left to
// the strict reader.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const char first = text[at];
    if (first == '"') return string_end(text, at);
    if (first != '{' && first != '[') {
        constexpr std::string_view stops = ",:]}[{\"";
        std::size_t i = at;
        while (i < text.size() && !json_space(text[i]) && stops.find(text[i]) == std::string_view::npos) ++i;
        if (i == at) return std::nullopt;
        return i;
    }
    std::string closers;  // the bracket each open container waits for, innermost last
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            auto end = string_end(text, i);
            if (!end) return std::nullopt;
            i = *end - 1;
        } else if (c == '{') {
            closers.push_back('}');
        } else if (c == '[') {
            closers.push_back(']');
        } else if (c == '}' || c == ']') {
            if (closers.back() != c) return std::nullopt;
            closers.pop_back();
            if (closers.empty()) return i + 1;
        }
    }
    return std::nullopt;
}

// Walks the elements of a top-level array, calling `element` with the text of each; false
// when `text` is not an array whose elements can be told apart.
template <class F>
bool for_each_element(std::string_view text, F&& element) {
    std::size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '[') return false;
    i = skip_space(text, i + 1);
    if (i < text.size() && text[i] == ']') return skip_space(text, i + 1) == text.size();
    for (;;) {
        auto end = value_end(text, i);
        if (!end) return false;
        element(text.substr(i, *end - i));
        i = skip_space(text, *end);
        if (i >= text.size()) return false;
        if (text[i] == ']') return skip_space(text, i + 1) == text.size();
        if (text[i] != ',') return false;
        i = skip_space(text, i + 1);
    }
}

// The task id of an element that is an object holding exactly one `task_id` member whose
// value is a valid TaskId, read without decoding the other members (which may be what made
// the element unreadable). None for anything less certain.
std::optional<TaskId> shallow_task_id(std::string_view element) {
    if (element.empty() || element.front() != '{') return std::nullopt;
    std::optional<TaskId> found;
    bool seen = false;
    std::size_t i = skip_space(element, 1);
    for (;;) {
        if (i >= element.size() || element[i] != '"') return std::nullopt;
        auto key_end = string_end(element, i);
        if (!key_end) return std::nullopt;
        auto key = json::parse_strict(element.substr(i, *key_end - i));
        if (!key || !key->is_string()) return std::nullopt;
        i = skip_space(element, *key_end);
        if (i >= element.size() || element[i] != ':') return std::nullopt;
        i = skip_space(element, i + 1);
        auto end = value_end(element, i);
        if (!end) return std::nullopt;
        if (key->get_ref<const std::string&>() == "task_id") {
            if (seen) return std::nullopt;  // two ids: neither can be trusted
            seen = true;
            auto value = json::parse_strict(element.substr(i, *end - i));
            if (value && value->is_string())
                if (auto id = TaskId::create(value->get<std::string>())) found = std::move(*id);
        }
        i = skip_space(element, *end);
        if (i >= element.size()) return std::nullopt;
        if (element[i] == '}') return i + 1 == element.size() ? std::move(found) : std::nullopt;
        if (element[i] != ',') return std::nullopt;
        i = skip_space(element, i + 1);
    }
}

// An error can quote a value of the element (a wrong-typed string of any length); it travels
// in a rejection message and a log line, so it is kept short, cut on a character boundary.
std::string bounded_error(std::string error) {
    if (error.size() <= max_unreadable_error) return error;
    std::size_t cut = max_unreadable_error;
    while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0) == 0x80) --cut;
    error.resize(cut);
    return error + "...";
}

}  // namespace

const TaskId* BatchEntry::task_id() const {
    if (const auto* read = offer()) return &read->task_id;
    const auto& unread = std::get<UnreadableOffer>(value);
    return unread.task_id ? &*unread.task_id : nullptr;
}

OfferBatch OfferBatch::of(std::vector<TaskOffer> offers) {
    OfferBatch batch;
    batch.entries.reserve(offers.size());
    for (auto& offer : offers) batch.entries.push_back(BatchEntry{std::move(offer)});
    return batch;
}

Result<OfferBatch> parse_offer_batch(std::string_view body, std::size_t limit) {
    OfferBatch batch;
    const bool split = for_each_element(body, [&batch, limit](std::string_view element) {
        if (batch.entries.size() >= limit) {
            ++batch.left_unread;
            return;
        }
        auto offer = json::decode<TaskOffer>(element);
        if (offer)
            batch.entries.push_back(BatchEntry{std::move(*offer)});
        else
            batch.entries.push_back(BatchEntry{UnreadableOffer{shallow_task_id(element), bounded_error(std::move(offer).error())}});
    });
    if (split) return batch;
    // Not an array of separable elements: the strict reader says why, as for the whole batch.
    auto whole = parse_task_offers(body);
    if (!whole) return fail(std::move(whole).error());
    batch = OfferBatch::of(std::move(*whole));
    if (batch.entries.size() > limit) {
        batch.left_unread = batch.entries.size() - limit;
        batch.entries.erase(batch.entries.begin() + static_cast<std::ptrdiff_t>(limit), batch.entries.end());
    }
    return batch;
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
