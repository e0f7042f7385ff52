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
    QUARVEL_TRY(credentials, decoded(protocol::SessionCredentials::from_json(body.object())));
    return Credentials{std::move(credentials.device_id), std::move(credentials.session_id),
                       std::move(credentials.session_token)};
}

DeviceRegistration registration_from(protocol::PendingEnrollmentRequest request) {
    return DeviceRegistration{std::move(request.device_public_key), std::move(request.hostname),
                              std::move(request.platform), std::move(request.agent_version)};
}

// `field` of the body as an object reader.
Outcome<ObjectReader> member(const ObjectReader& body, std::string_view field, std::string_view what) {
    QUARVEL_TRY(value, decoded(body.required(field)));
    return object_of(*value, what);
}

// The record in `field` of the body, read by the protocol's own decoder.
template <class Record>
Outcome<Record> record_in(const ObjectReader& body, std::string_view field, std::string_view what) {
    QUARVEL_TRY(object, member(body, field, what));
    return decoded(Record::from_json(object.object()));
}

Outcome<ConnectAttempt> connect_attempt_of(const ObjectReader& body) {
    // Both members are checked to be objects before either is read, so a body missing one is
    // told so first.
    QUARVEL_TRY(hello_object, member(body, "hello", "struct DeviceHello"));
    QUARVEL_TRY(proof_object, member(body, "proof", "struct DeviceProof"));
    QUARVEL_TRY(hello, decoded(protocol::DeviceHello::from_json(hello_object.object())));
    QUARVEL_TRY(proof, decoded(protocol::DeviceProof::from_json(proof_object.object())));
    ConnectAttempt attempt;
    attempt.device_id = hello.device_id.str();
    attempt.hostname = std::move(hello.hostname);
    attempt.agent_version = std::move(hello.agent_version);
    attempt.capabilities = Json::array();
    for (const auto& capability : hello.capabilities) attempt.capabilities.push_back(capability.str());
    attempt.tool_routes = Json::object();
    for (const auto& [tool, capability] : hello.tool_routes) attempt.tool_routes[tool] = capability.str();
    attempt.nonce = std::move(proof.nonce);
    attempt.signature_hex = std::move(proof.signature);
    return attempt;
}

Outcome<Json> heartbeat_of(const ObjectReader& body, const Credentials& credentials) {
    QUARVEL_TRY(request, decoded(protocol::HeartbeatRequest::from_json(body.object())));
    const auto& heartbeat = request.heartbeat;
    if (heartbeat.device_id.str() != credentials.device_id) return fail(bad_request("heartbeat names another device"));
    return Json{{"timestamp_ms", heartbeat.timestamp_ms},
                {"agent_version", request.agent_version},
                {"execution", heartbeat.execution.to_json()}};
}

// A device's answer to an offer as the task keeps it: the record without the task id it is
// filed under.
template <class Record>
Json task_record(const Record& answer) {
    Json record = answer.to_json();
    record.erase("task_id");
    return record;
}

Outcome<Json> resume_of(const ObjectReader& body, const Credentials& credentials) {
    QUARVEL_TRY(resume, record_in<protocol::Resume>(body, "resume", "struct Resume"));
    if (resume.device_id.str() != credentials.device_id) return fail(bad_request("resume names another device"));
    Json checkpoints = Json::array();
    for (const auto& checkpoint : resume.checkpoints) checkpoints.push_back(checkpoint.to_json());
    Json record{{"checkpoints", std::move(checkpoints)}};
    if (resume.previous_session_id) record["previous_session_id"] = resume.previous_session_id->str();
    return record;
}

Outcome<PollRequest> poll_of(const ObjectReader& body) {
    QUARVEL_TRY(poll, decoded(protocol::AgentTaskPollBatchRequest::from_json(body.object())));
    return PollRequest{Credentials{std::move(poll.device_id), std::move(poll.session_id), std::move(poll.session_token)},
                       std::min(poll.max_tasks, max_poll_items)};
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
        // The record's own check refuses a blank token, host name, platform or version.
        QUARVEL_TRY(request, decoded(protocol::EnrollmentRequest::from_json(body.object())));
        const DeviceRegistration registration{std::move(request.device_public_key), std::move(request.hostname),
                                              std::move(request.platform), std::move(request.agent_version)};
        QUARVEL_TRY(enrolled, store_.enroll_with_token(request.enrollment_token, registration, now_ms));
        device = enrolled.device_id;
        return Json{{"device_id", enrolled.device_id}, {"credential_id", enrolled.credential_id}};
    }
    if (target == path::request_enrollment) {
        QUARVEL_TRY(request, decoded(protocol::PendingEnrollmentRequest::from_json(body.object())));
        QUARVEL_TRY(enrolled, store_.request_enrollment(registration_from(std::move(request)), now_ms));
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
        QUARVEL_TRY(request, decoded(protocol::TaskCompletionReconciliationRequest::from_json(body.object())));
        return store_.reconcile(credentials, request.task_id, request.idempotency_key, now_ms);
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
        QUARVEL_TRY(accepted, record_in<protocol::TaskAccepted>(body, "accepted", "struct TaskAccepted"));
        GW_DO(store_.accept(credentials, accepted.task_id.str(), now_ms));
        return recorded;
    }
    if (target == path::rejected) {
        QUARVEL_TRY(rejected, record_in<protocol::TaskRejected>(body, "rejected", "struct TaskRejected"));
        GW_DO(store_.reject(credentials, rejected.task_id.str(), task_record(rejected), now_ms));
        return recorded;
    }
    if (target == path::local_approval_wait) {
        QUARVEL_TRY(approval, record_in<protocol::ApprovalRequested>(body, "approval", "struct ApprovalRequested"));
        GW_DO(store_.hold_for_approval(credentials, approval.task_id.str(), task_record(approval), now_ms));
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
