#include "gateway/service.hpp"

#include <chrono>

#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"
#include "gateway/store_support.hpp"

namespace quarvel::gateway {

using json::ObjectReader;

namespace {

// Most answers that need no body still carry a small one, for people reading logs.
const Json recorded = Json{{"recorded", true}};

// The Gateway never hands out more than this per poll, whatever a client asks for.
constexpr std::uint32_t max_poll_items = 256;

Refusal bad_request(std::string message) { return Refusal(400, std::move(message)); }

template <class T>
Outcome<T> decoded(Result<T> value) {
    if (!value) return fail(bad_request(std::move(value).error()));
    return std::move(*value);
}

Outcome<ObjectReader> object_of(const Json& value, std::string_view what) {
    return decoded(ObjectReader::of(value, what));
}

Outcome<Credentials> credentials_of(const ObjectReader& body) {
    QUARVEL_TRY(device_id, decoded(body.required_string("device_id")));
    QUARVEL_TRY(session_id, decoded(body.required_string("session_id")));
    QUARVEL_TRY(session_token, decoded(body.required_string("session_token")));
    return Credentials{std::move(device_id), std::move(session_id), std::move(session_token)};
}

Outcome<DeviceRegistration> registration_of(const ObjectReader& body) {
    QUARVEL_TRY(key, decoded(body.required_string("device_public_key")));
    QUARVEL_TRY(hostname, decoded(body.required_string("hostname")));
    QUARVEL_TRY(platform, decoded(body.required_string("platform")));
    QUARVEL_TRY(version, decoded(body.required_string("agent_version")));
    return DeviceRegistration{std::move(key), std::move(hostname), std::move(platform), std::move(version)};
}

// `field` of the body as an object reader.
Outcome<ObjectReader> member(const ObjectReader& body, std::string_view field, std::string_view what) {
    QUARVEL_TRY(value, decoded(body.required(field)));
    return object_of(*value, what);
}

Outcome<ConnectAttempt> connect_attempt_of(const ObjectReader& body) {
    QUARVEL_TRY(hello, member(body, "hello", "struct DeviceHello"));
    QUARVEL_TRY(proof, member(body, "proof", "struct DeviceProof"));
    ConnectAttempt attempt;
    QUARVEL_TRY(device_id, decoded(hello.required_id<DeviceId>("device_id")));
    attempt.device_id = device_id.str();
    QUARVEL_TRY(hostname, decoded(hello.required_string("hostname")));
    QUARVEL_TRY(platform, decoded(hello.required_string("platform")));
    (void)platform;
    QUARVEL_TRY(version, decoded(hello.required_string("agent_version")));
    attempt.hostname = std::move(hostname);
    attempt.agent_version = std::move(version);
    QUARVEL_TRY(capabilities_json, decoded(hello.required("capabilities")));
    QUARVEL_TRY(capabilities, decoded(json::decode_array<Capability>(*capabilities_json, json::as_id<Capability>)));
    attempt.capabilities = Json::array();
    for (const auto& capability : capabilities) attempt.capabilities.push_back(capability.str());
    QUARVEL_TRY(routes_json, decoded(hello.required("tool_routes")));
    QUARVEL_TRY(routes, object_of(*routes_json, "a map"));
    attempt.tool_routes = Json::object();
    for (const auto& [tool, capability] : routes.object().items()) {
        QUARVEL_TRY(checked, decoded(json::as_id<Capability>(capability)));
        attempt.tool_routes[tool] = checked.str();
    }
    QUARVEL_TRY(nonce, decoded(proof.required_string("nonce")));
    QUARVEL_TRY(signature, decoded(proof.required_string("signature")));
    attempt.nonce = std::move(nonce);
    attempt.signature_hex = std::move(signature);
    return attempt;
}

Outcome<Json> heartbeat_of(const ObjectReader& body, const Credentials& credentials) {
    QUARVEL_TRY(heartbeat, member(body, "heartbeat", "struct Heartbeat"));
    QUARVEL_TRY(version, decoded(body.required_string("agent_version")));
    QUARVEL_TRY(device_id, decoded(heartbeat.required_id<DeviceId>("device_id")));
    if (device_id.str() != credentials.device_id) return fail(bad_request("heartbeat names another device"));
    QUARVEL_TRY(timestamp, decoded(heartbeat.required_u64("timestamp_ms")));
    QUARVEL_TRY(execution, member(heartbeat, "execution", "struct ExecutionStatus"));
    QUARVEL_TRY(ready, decoded(execution.required_bool("ready")));
    QUARVEL_TRY(running, decoded(execution.required_u32("running_tasks")));
    QUARVEL_TRY(queued, decoded(execution.required_u32("queued_tasks")));
    return Json{{"timestamp_ms", timestamp},
                {"agent_version", version},
                {"execution", {{"ready", ready}, {"running_tasks", running}, {"queued_tasks", queued}}}};
}

Outcome<Json> rejection_of(const ObjectReader& rejected, TaskId& task_id) {
    QUARVEL_TRY(id, decoded(rejected.required_id<TaskId>("task_id")));
    QUARVEL_TRY(code, decoded(rejected.required_string("code")));
    QUARVEL_TRY(message, decoded(rejected.required_string("message")));
    QUARVEL_TRY(retryable, decoded(rejected.required_bool("retryable")));
    QUARVEL_TRY(retry_after, decoded(rejected.optional_u64("retry_after_ms")));
    task_id = id;
    Json record{{"code", code}, {"message", message}, {"retryable", retryable}};
    if (retry_after) record["retry_after_ms"] = *retry_after;
    return record;
}

Outcome<Json> approval_of(const ObjectReader& approval, TaskId& task_id) {
    QUARVEL_TRY(approval_text, decoded(approval.required_string("approval_id")));
    auto approval_id = ApprovalId::create(approval_text);
    if (!approval_id) return fail(bad_request("approval_id is not a valid approval id: " + debug(approval_id.error())));
    QUARVEL_TRY(id, decoded(approval.required_id<TaskId>("task_id")));
    QUARVEL_TRY(capability, decoded(approval.required_id<Capability>("capability")));
    QUARVEL_TRY(scope, decoded(approval.optional_string("scope")));
    QUARVEL_TRY(reason, decoded(approval.required_string("reason")));
    QUARVEL_TRY(created, decoded(approval.required_u64("created_at_ms")));
    QUARVEL_TRY(expires, decoded(approval.required_u64("expires_at_ms")));
    task_id = id;
    Json record{{"approval_id", approval_id->str()},
                {"capability", capability.str()},
                {"reason", reason},
                {"created_at_ms", created},
                {"expires_at_ms", expires}};
    if (scope) record["scope"] = *scope;
    return record;
}

Outcome<Json> resume_of(const ObjectReader& body, const Credentials& credentials) {
    QUARVEL_TRY(resume, member(body, "resume", "struct Resume"));
    QUARVEL_TRY(device_id, decoded(resume.required_id<DeviceId>("device_id")));
    if (device_id.str() != credentials.device_id) return fail(bad_request("resume names another device"));
    QUARVEL_TRY(previous, decoded(resume.optional_id<SessionId>("previous_session_id")));
    QUARVEL_TRY(list, decoded(resume.required("checkpoints")));
    QUARVEL_TRY(checkpoints, decoded(json::decode_array<Json>(*list, [](const Json& item) -> Result<Json> {
        QUARVEL_TRY(checkpoint, ObjectReader::of(item, "struct TaskCheckpoint"));
        QUARVEL_TRY(task_id, checkpoint.required_id<TaskId>("task_id"));
        QUARVEL_TRY(key, checkpoint.required_id<IdempotencyKey>("idempotency_key"));
        QUARVEL_TRY(sequence, checkpoint.optional_u64("last_event_sequence"));
        QUARVEL_TRY(completed, checkpoint.required_bool("completed"));
        Json record{{"task_id", task_id.str()}, {"idempotency_key", key.str()}, {"completed", completed}};
        if (sequence) record["last_event_sequence"] = *sequence;
        return record;
    })));
    Json record{{"checkpoints", checkpoints}};
    if (previous) record["previous_session_id"] = previous->str();
    return record;
}

Outcome<PollRequest> poll_of(const ObjectReader& body) {
    QUARVEL_TRY(credentials, credentials_of(body));
    QUARVEL_TRY(max_tasks, decoded(body.required_u32("max_tasks")));
    return PollRequest{std::move(credentials), std::min(max_tasks, max_poll_items)};
}

Outcome<ObjectReader> body_of(std::string_view text, std::unique_ptr<Json>& holder) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(bad_request(std::move(parsed).error()));
    holder = std::make_unique<Json>(std::move(*parsed));
    return object_of(*holder, "a JSON object");
}

}  // namespace

WallClock system_wall_clock() {
    return [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return millis < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(millis);
    };
}

Reply refusal_reply(const Refusal& refusal) { return Reply{refusal.status, refusal.message, "text/plain", "-"}; }

Reply Service::handle(std::string_view path, std::string_view body) {
    std::string device = "-";
    auto answer = dispatch(path, body, device);
    if (!answer) {
        Reply reply = refusal_reply(answer.error());
        reply.device = device;
        return reply;
    }
    return Reply{200, answer->dump(), "application/json", device};
}

Outcome<PollRequest> Service::begin_poll(std::string_view body) {
    std::unique_ptr<Json> holder;
    QUARVEL_TRY(object, body_of(body, holder));
    QUARVEL_TRY(poll, poll_of(object));
    if (auto checked = store_.check_session(poll.credentials, now()); !checked) return fail(std::move(checked).error());
    return poll;
}

Reply Service::offers(const PollRequest& poll) {
    auto list = poll.max_tasks == 0 ? Outcome<Json>(Json::array()) : store_.offers(poll.credentials.device_id, poll.max_tasks);
    Reply reply = list ? Reply{200, list->dump(), "application/json", {}} : refusal_reply(list.error());
    reply.device = poll.credentials.device_id;
    return reply;
}

bool Service::poll_should_end(const PollRequest& poll) {
    auto list = store_.offers(poll.credentials.device_id, 1);
    if (!list || !list->empty()) return true;
    auto cancellations = store_.has_cancellations(poll.credentials.device_id);
    return !cancellations || *cancellations;
}

Outcome<Json> Service::dispatch(std::string_view target, std::string_view text, std::string& device) {
    std::unique_ptr<Json> holder;
    QUARVEL_TRY(body, body_of(text, holder));
    const std::uint64_t now_ms = now();

    if (target == path::enroll) {
        QUARVEL_TRY(token, decoded(body.required_string("enrollment_token")));
        QUARVEL_TRY(registration, registration_of(body));
        // The record's own check: a blank token, host name, platform or version is refused.
        QUARVEL_TRY(checked, decoded(protocol::EnrollmentRequest::create(token, registration.public_key_hex,
                                                                          registration.hostname, registration.platform,
                                                                          registration.agent_version)));
        (void)checked;
        QUARVEL_TRY(enrolled, store_.enroll_with_token(token, registration, now_ms));
        device = enrolled.device_id;
        return Json{{"device_id", enrolled.device_id}, {"credential_id", enrolled.credential_id}};
    }
    if (target == path::request_enrollment) {
        QUARVEL_TRY(registration, registration_of(body));
        QUARVEL_TRY(enrolled, store_.request_enrollment(registration, now_ms));
        device = enrolled.device_id;
        return Json{{"device_id", enrolled.device_id}, {"credential_id", enrolled.credential_id}};
    }
    if (target == path::challenge) {
        QUARVEL_TRY(device_id, decoded(body.required_id<DeviceId>("device_id")));
        device = device_id.str();
        QUARVEL_TRY(nonce, store_.issue_nonce(device, now_ms, limits_));
        return Json{{"nonce", nonce}};
    }
    if (target == path::connect) {
        QUARVEL_TRY(attempt, connect_attempt_of(body));
        device = attempt.device_id;
        QUARVEL_TRY(session, store_.connect(attempt, now_ms, limits_));
        return Json{{"session_id", session.session_id},
                    {"session_token", session.session_token},
                    {"heartbeat_interval_ms", session.heartbeat_interval_ms},
                    {"server_time_ms", now_ms},
                    {"security_mode", session.security_mode}};
    }
    if (target == path::oauth_approve_from_device) {
        QUARVEL_TRY(request_id, decoded(body.required_string("request_id")));
        QUARVEL_TRY(credentials, credentials_of(body));
        device = credentials.device_id;
        QUARVEL_TRY(redirect, store_.approve_oauth(credentials, request_id, now_ms));
        return Json{{"redirect_url", redirect}};
    }
    if (target == path::reconcile_completion) {
        QUARVEL_TRY(credentials, credentials_of(body));
        device = credentials.device_id;
        QUARVEL_TRY(task_id, decoded(body.required_id<TaskId>("task_id")));
        QUARVEL_TRY(key, decoded(body.required_id<IdempotencyKey>("idempotency_key")));
        return store_.reconcile(credentials, task_id.str(), key.str(), now_ms);
    }
    if (target == path::poll_batch || target == path::cancellations) {
        QUARVEL_TRY(poll, poll_of(body));
        device = poll.credentials.device_id;
        if (target == path::cancellations) return store_.take_cancellations(poll.credentials, poll.max_tasks, now_ms);
        GW_DO(store_.check_session(poll.credentials, now_ms));
        if (poll.max_tasks == 0) return Json::array();
        return store_.offers(device, poll.max_tasks);
    }

    // The rest carry the session credentials plus one named record.
    QUARVEL_TRY(credentials, credentials_of(body));
    device = credentials.device_id;
    if (target == path::heartbeat) {
        QUARVEL_TRY(heartbeat, heartbeat_of(body, credentials));
        GW_DO(store_.record_heartbeat(credentials, heartbeat, now_ms));
        return recorded;
    }
    if (target == path::accepted) {
        QUARVEL_TRY(accepted, member(body, "accepted", "struct TaskAccepted"));
        QUARVEL_TRY(task_id, decoded(accepted.required_id<TaskId>("task_id")));
        GW_DO(store_.accept(credentials, task_id.str(), now_ms));
        return recorded;
    }
    if (target == path::rejected) {
        QUARVEL_TRY(rejected, member(body, "rejected", "struct TaskRejected"));
        TaskId task_id = *TaskId::create("-");
        QUARVEL_TRY(record, rejection_of(rejected, task_id));
        GW_DO(store_.reject(credentials, task_id.str(), record, now_ms));
        return recorded;
    }
    if (target == path::local_approval_wait) {
        QUARVEL_TRY(approval, member(body, "approval", "struct ApprovalRequested"));
        TaskId task_id = *TaskId::create("-");
        QUARVEL_TRY(record, approval_of(approval, task_id));
        GW_DO(store_.hold_for_approval(credentials, task_id.str(), record, now_ms));
        return recorded;
    }
    if (target == path::completed) {
        QUARVEL_TRY(completed_json, decoded(body.required("completed")));
        QUARVEL_TRY(completed, decoded(protocol::TaskCompleted::from_json(*completed_json)));
        GW_DO(store_.complete(credentials, completed.task_id.str(), completed.outcome.to_json(), now_ms));
        return recorded;
    }
    if (target == path::resume) {
        QUARVEL_TRY(resume, resume_of(body, credentials));
        GW_DO(store_.record_resume(credentials, resume, now_ms));
        return recorded;
    }
    return fail(Refusal(404, "unknown endpoint"));
}

}  // namespace quarvel::gateway
