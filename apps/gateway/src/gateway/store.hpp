// The Gateway's durable state in one SQLite file: enrollment tokens, devices, nonces,
// sessions, tasks with their events and receipts, resume declarations and OAuth requests.
// The server and every operator command each open their own Store on the same file; every
// change runs in one transaction, so a crash or a concurrent command never leaves half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/sqlite.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::gateway {

using Json = nlohmann::json;

// Why a request or command was refused: an HTTP status and a short text. A database failure
// is a 500 with the database's message.
struct Refusal {
    unsigned status = 500;
    std::string message;
    Refusal(unsigned status_, std::string message_) : status(status_), message(std::move(message_)) {}
    Refusal(std::string database_error) : message(std::move(database_error)) {}
};

template <class T>
using Outcome = Result<T, Refusal>;

inline constexpr int schema_version = 1;

namespace task_state {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view waiting_approval = "waiting_approval";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view cancelled = "cancelled";
}  // namespace task_state

// Messages a client may see; tests and scripts match them.
namespace refusal_text {
inline constexpr std::string_view not_approved = "device has not been approved";
inline constexpr std::string_view invalid_session = "invalid session";
inline constexpr std::string_view invalid_token = "enrollment token is invalid, used or expired";
inline constexpr std::string_view invalid_nonce = "nonce is unknown, used or expired";
inline constexpr std::string_view invalid_proof = "device proof signature is invalid";
inline constexpr std::string_view unknown_device = "unknown device";
inline constexpr std::string_view unknown_task = "unknown task";
inline constexpr std::string_view completion_conflict = "task already completed with a different outcome";
}  // namespace refusal_text

struct DeviceRegistration {
    std::string public_key_hex;
    std::string hostname;
    std::string platform;
    std::string agent_version;
};

struct Enrolled {
    std::string device_id;
    std::string credential_id;
};

// What the connecting device claims about itself, and its proof.
struct ConnectAttempt {
    std::string device_id;
    std::string hostname;
    std::string agent_version;
    Json capabilities;  // array of texts
    Json tool_routes;   // object, tool to capability
    std::string nonce;
    std::string signature_hex;
};

struct OpenedSession {
    std::string session_id;
    std::string session_token;
    std::uint64_t heartbeat_interval_ms = 0;
    std::string security_mode;
};

// The three credential fields of a session request.
struct Credentials {
    std::string device_id;
    std::string session_id;
    std::string session_token;
};

struct Limits {
    std::uint64_t nonce_ttl_ms = 60'000;
    std::uint64_t session_ttl_ms = 24ull * 3600 * 1000;
};

struct NewTask {
    std::string device_id;
    std::string tool;
    Json arguments;
    std::optional<std::uint64_t> deadline_ms;  // absolute
};

class Store {
public:
    // Opens the file, creating the schema on first use. A file written by a newer schema is
    // refused rather than guessed at.
    static Result<Store> open(const std::filesystem::path& file);

    Database& database() { return db_; }
    // Changes whenever another connection commits; the server watches it to wake long polls.
    Result<std::int64_t> data_version() { return db_.data_version(); }

    // ---- operator ----
    // A fresh token (printed once; only its hash is kept). expires_at_ms 0: never.
    Outcome<std::string> create_token(bool reusable, std::uint64_t expires_at_ms, std::uint64_t now_ms);
    Outcome<Json> list_devices();
    Outcome<void> approve_device(const std::string& device_id, std::uint64_t now_ms);
    Outcome<void> set_device(const std::string& device_id, std::optional<std::string> security_mode,
                             std::optional<std::uint64_t> heartbeat_interval_ms);
    Outcome<std::string> submit_task(const NewTask& task, std::uint64_t now_ms);
    Outcome<Json> show_task(const std::string& task_id);
    // A task not yet accepted is cancelled at once; an accepted one is listed for the device.
    Outcome<Json> cancel_task(const std::string& task_id, std::uint64_t now_ms);
    Outcome<Json> stats();
    Outcome<std::string> create_oauth_request(const std::string& device_id, const std::string& redirect_url,
                                              std::uint64_t expires_at_ms, std::uint64_t now_ms);

    // ---- enrollment and handshake ----
    Outcome<Enrolled> enroll_with_token(const std::string& token, const DeviceRegistration& device,
                                        std::uint64_t now_ms);
    Outcome<Enrolled> request_enrollment(const DeviceRegistration& device, std::uint64_t now_ms);
    Outcome<std::string> issue_nonce(const std::string& device_id, std::uint64_t now_ms, const Limits& limits);
    Outcome<OpenedSession> connect(const ConnectAttempt& attempt, std::uint64_t now_ms, const Limits& limits);

    // ---- session requests; each checks the credentials first ----
    Outcome<void> check_session(const Credentials& credentials, std::uint64_t now_ms);
    Outcome<void> record_heartbeat(const Credentials& credentials, const Json& heartbeat, std::uint64_t now_ms);
    // Offers for the device, oldest first: queued tasks and tasks held for a local decision.
    Outcome<Json> offers(const std::string& device_id, std::uint32_t max_tasks);
    // The offers of those of these tasks that are the device's and still accepted without an
    // outcome, in the order given; for a fault that offers running tasks again.
    Outcome<Json> accepted_offers(const std::string& device_id, const std::vector<std::string>& task_ids);
    Outcome<bool> has_cancellations(const std::string& device_id);
    // Ids of accepted tasks the operator cancelled; each is handed out once.
    Outcome<Json> take_cancellations(const Credentials& credentials, std::uint32_t max_tasks, std::uint64_t now_ms);
    Outcome<void> accept(const Credentials& credentials, const std::string& task_id, std::uint64_t now_ms);
    Outcome<void> reject(const Credentials& credentials, const std::string& task_id, const Json& rejection,
                         std::uint64_t now_ms);
    Outcome<void> hold_for_approval(const Credentials& credentials, const std::string& task_id, const Json& approval,
                                    std::uint64_t now_ms);
    // Records the outcome once; the same outcome again is accepted, a different one refused.
    Outcome<void> complete(const Credentials& credentials, const std::string& task_id, const Json& outcome,
                           std::uint64_t now_ms);
    Outcome<Json> reconcile(const Credentials& credentials, const std::string& task_id,
                            const std::string& idempotency_key, std::uint64_t now_ms);
    Outcome<void> record_resume(const Credentials& credentials, const Json& resume, std::uint64_t now_ms);
    Outcome<std::string> approve_oauth(const Credentials& credentials, const std::string& request_id,
                                       std::uint64_t now_ms);

private:
    explicit Store(Database db) : db_(std::move(db)) {}
    Status migrate();
    Outcome<void> check_session_in(const Credentials& credentials, std::uint64_t now_ms);
    Outcome<Enrolled> register_device(const DeviceRegistration& device, bool approved, std::uint64_t now_ms);
    // How a device's answer to an offer changes the task: the statement (parameters: task id,
    // record as JSON, session id, time), the event it records, and the state in which the same
    // answer again is accepted without change.
    struct OfferUpdate {
        std::string_view sql;
        std::string_view event;
        std::optional<std::string_view> repeat_state;
    };
    Outcome<void> settle_offer(const Credentials& credentials, const std::string& task_id, const OfferUpdate& update,
                               const Json& record, std::uint64_t now_ms);
    Status add_event(const std::string& task_id, std::uint64_t now_ms, std::string_view kind, const Json& detail);
    // The task's state, when it belongs to the device.
    Outcome<std::string> task_state_for(const std::string& device_id, const std::string& task_id);
    Outcome<void> set_task_state(const std::string& task_id, std::string_view state, std::uint64_t now_ms);

    Database db_;
};

}  // namespace quarvel::gateway
