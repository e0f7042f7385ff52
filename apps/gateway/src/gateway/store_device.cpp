// The device-facing half of the Store: enrollment, the handshake and every session request.
#include <fmt/format.h>

#include "gateway/crypto.hpp"
#include "gateway/store.hpp"
#include "gateway/store_support.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::gateway {

namespace {

Refusal refusal(unsigned status, std::string_view text) { return Refusal(status, std::string(text)); }

bool offerable(std::string_view state) { return state == task_state::queued || state == task_state::waiting_approval; }

// One task offer from a row selected as "task_id, tool, arguments, idempotency_key, deadline_ms".
Json offer_of(const Statement& row) {
    Json offer{{"task_id", row.text(0)},
               {"tool", row.text(1)},
               {"arguments", stored_json(row.text(2))},
               {"idempotency_key", row.text(3)}};
    if (auto deadline = row.optional_integer(4)) offer["deadline_ms"] = *deadline;
    return offer;
}

}  // namespace

// ---- enrollment and handshake ----

Outcome<Enrolled> Store::register_device(const DeviceRegistration& device, bool approved, std::uint64_t now_ms) {
    if (!is_lower_hex(device.public_key_hex, 32))
        return fail(Refusal(400, "device_public_key must be 64 lower-case hexadecimal characters"));
    // The same key enrolling again keeps its device id: the device is re-registered, not duplicated.
    QUARVEL_TRY(existing, db_.prepare("SELECT device_id, credential_id FROM devices WHERE public_key = ?1"));
    existing.bind(1, device.public_key_hex);
    QUARVEL_TRY(found, existing.step());
    if (found) {
        Enrolled enrolled{existing.text(0), existing.text(1)};
        QUARVEL_TRY(update, db_.prepare("UPDATE devices SET hostname = ?2, platform = ?3, agent_version = ?4, "
                                        "approved = max(approved, ?5), "
                                        "approved_at_ms = CASE WHEN ?5 = 1 THEN coalesce(approved_at_ms, ?6) "
                                        "ELSE approved_at_ms END WHERE device_id = ?1"));
        update.bind(1, enrolled.device_id).bind(2, device.hostname).bind(3, device.platform).bind(4, device.agent_version);
        update.bind(5, std::int64_t{approved}).bind(6, ms(now_ms));
        GW_DO(update.run());
        return enrolled;
    }
    Enrolled enrolled{random_token("dev_", 8), random_token("cred_", 8)};
    QUARVEL_TRY(insert, db_.prepare("INSERT INTO devices (device_id, public_key, credential_id, hostname, platform, "
                                    "agent_version, approved, created_at_ms, approved_at_ms) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CASE WHEN ?7 = 1 THEN ?8 END)"));
    insert.bind(1, enrolled.device_id).bind(2, device.public_key_hex).bind(3, enrolled.credential_id);
    insert.bind(4, device.hostname).bind(5, device.platform).bind(6, device.agent_version);
    insert.bind(7, std::int64_t{approved}).bind(8, ms(now_ms));
    GW_DO(insert.run());
    return enrolled;
}

Outcome<Enrolled> Store::enroll_with_token(const std::string& token, const DeviceRegistration& device,
                                           std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("SELECT reusable, expires_at_ms, uses FROM tokens WHERE token_hash = ?1"));
    stmt.bind(1, std::string_view(sha256_hex(token)));
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(refusal(401, refusal_text::invalid_token));
    const bool reusable = stmt.integer(0) != 0;
    const std::int64_t expires = stmt.integer(1);
    if ((expires != 0 && ms(now_ms) >= expires) || (!reusable && stmt.integer(2) > 0))
        return fail(refusal(401, refusal_text::invalid_token));
    QUARVEL_TRY(enrolled, register_device(device, true, now_ms));
    QUARVEL_TRY(use, db_.prepare("UPDATE tokens SET uses = uses + 1 WHERE token_hash = ?1"));
    use.bind(1, std::string_view(sha256_hex(token)));
    GW_DO(use.run());
    GW_DO(tx.commit());
    return enrolled;
}

Outcome<Enrolled> Store::request_enrollment(const DeviceRegistration& device, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(enrolled, register_device(device, false, now_ms));
    GW_DO(tx.commit());
    return enrolled;
}

Outcome<std::string> Store::issue_nonce(const std::string& device_id, std::uint64_t now_ms, const Limits& limits) {
    std::string nonce = random_token("non_");
    QUARVEL_TRY(tx, Transaction::begin(db_));
    // Spent and lapsed nonces are of no further use; dropping them keeps the table small.
    QUARVEL_TRY(sweep, db_.prepare("DELETE FROM nonces WHERE used = 1 OR expires_at_ms <= ?1"));
    sweep.bind(1, ms(now_ms));
    GW_DO(sweep.run());
    QUARVEL_TRY(stmt, db_.prepare("INSERT INTO nonces (nonce, device_id, expires_at_ms) "
                                  "SELECT ?1, device_id, ?3 FROM devices WHERE device_id = ?2"));
    stmt.bind(1, nonce).bind(2, device_id).bind(3, ms(now_ms + limits.nonce_ttl_ms));
    GW_DO(stmt.run());
    if (changes(db_) == 0) return fail(refusal(404, refusal_text::unknown_device));
    GW_DO(tx.commit());
    return nonce;
}

Outcome<OpenedSession> Store::connect(const ConnectAttempt& attempt, std::uint64_t now_ms, const Limits& limits) {
    // The nonce is spent by any attempt, good or bad, so a proof can never be tried twice.
    bool nonce_ok = false;
    {
        QUARVEL_TRY(tx, Transaction::begin(db_));
        QUARVEL_TRY(spend, db_.prepare("UPDATE nonces SET used = 1 WHERE nonce = ?1 AND device_id = ?2 AND used = 0 "
                                       "AND expires_at_ms > ?3"));
        spend.bind(1, attempt.nonce).bind(2, attempt.device_id).bind(3, ms(now_ms));
        GW_DO(spend.run());
        nonce_ok = changes(db_) == 1;
        GW_DO(tx.commit());
    }
    if (!nonce_ok) return fail(refusal(401, refusal_text::invalid_nonce));

    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(device, db_.prepare("SELECT public_key, approved, heartbeat_interval_ms, security_mode FROM devices "
                                    "WHERE device_id = ?1"));
    device.bind(1, attempt.device_id);
    QUARVEL_TRY(found, device.step());
    if (!found) return fail(refusal(401, refusal_text::unknown_device));
    const std::string message = protocol::device_proof_message(attempt.device_id, attempt.agent_version, attempt.nonce);
    if (!verify_ed25519(device.text(0), message, attempt.signature_hex))
        return fail(refusal(401, refusal_text::invalid_proof));
    if (device.integer(1) == 0) return fail(refusal(401, refusal_text::not_approved));

    OpenedSession session{random_token("ses_"), random_token("qst_"),
                          static_cast<std::uint64_t>(device.integer(2)), device.text(3)};
    QUARVEL_TRY(insert, db_.prepare("INSERT INTO sessions (session_id, device_id, token_hash, created_at_ms, "
                                    "expires_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
    insert.bind(1, session.session_id).bind(2, attempt.device_id)
        .bind(3, std::string_view(sha256_hex(session.session_token))).bind(4, ms(now_ms))
        .bind(5, ms(now_ms + limits.session_ttl_ms));
    GW_DO(insert.run());
    QUARVEL_TRY(update, db_.prepare("UPDATE devices SET hostname = ?2, agent_version = ?3, capabilities = ?4, "
                                    "tool_routes = ?5, last_seen_ms = ?6 WHERE device_id = ?1"));
    update.bind(1, attempt.device_id).bind(2, attempt.hostname).bind(3, attempt.agent_version);
    update.bind(4, std::string_view(attempt.capabilities.dump())).bind(5, std::string_view(attempt.tool_routes.dump()));
    update.bind(6, ms(now_ms));
    GW_DO(update.run());
    GW_DO(tx.commit());
    return session;
}

// ---- session requests ----

Outcome<void> Store::check_session_in(const Credentials& credentials, std::uint64_t now_ms) {
    QUARVEL_TRY(stmt, db_.prepare("SELECT s.token_hash, s.expires_at_ms, d.approved FROM sessions s "
                                  "JOIN devices d ON d.device_id = s.device_id "
                                  "WHERE s.session_id = ?1 AND s.device_id = ?2"));
    stmt.bind(1, credentials.session_id).bind(2, credentials.device_id);
    QUARVEL_TRY(row, stmt.step());
    // One answer for every mismatch, so a caller learns nothing about which part was wrong.
    if (!row || !constant_time_equal(stmt.text(0), sha256_hex(credentials.session_token)) ||
        ms(now_ms) >= stmt.integer(1) || stmt.integer(2) == 0)
        return fail(refusal(401, refusal_text::invalid_session));
    return {};
}

Outcome<void> Store::check_session(const Credentials& credentials, std::uint64_t now_ms) {
    return check_session_in(credentials, now_ms);
}

Outcome<void> Store::record_heartbeat(const Credentials& credentials, const Json& heartbeat, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    QUARVEL_TRY(stmt, db_.prepare("UPDATE devices SET last_heartbeat = ?2, last_seen_ms = ?3 WHERE device_id = ?1"));
    stmt.bind(1, credentials.device_id).bind(2, std::string_view(heartbeat.dump())).bind(3, ms(now_ms));
    GW_DO(stmt.run());
    GW_DO(tx.commit());
    return {};
}

Outcome<Json> Store::offers(const std::string& device_id, std::uint32_t max_tasks) {
    QUARVEL_TRY(stmt, db_.prepare("SELECT task_id, tool, arguments, idempotency_key, deadline_ms FROM tasks "
                                  "WHERE device_id = ?1 AND state IN ('queued', 'waiting_approval') "
                                  "ORDER BY seq LIMIT ?2"));
    stmt.bind(1, device_id).bind(2, std::int64_t{max_tasks});
    Json list = Json::array();
    for (;;) {
        QUARVEL_TRY(row, stmt.step());
        if (!row) break;
        list.push_back(offer_of(stmt));
    }
    return list;
}

Outcome<Json> Store::accepted_offers(const std::string& device_id, const std::vector<std::string>& task_ids) {
    Json list = Json::array();
    for (const auto& task_id : task_ids) {
        QUARVEL_TRY(stmt, db_.prepare("SELECT task_id, tool, arguments, idempotency_key, deadline_ms FROM tasks "
                                      "WHERE task_id = ?1 AND device_id = ?2 AND state = 'accepted'"));
        stmt.bind(1, task_id).bind(2, device_id);
        QUARVEL_TRY(row, stmt.step());
        if (!row) continue;
        list.push_back(offer_of(stmt));
    }
    return list;
}

Outcome<bool> Store::has_cancellations(const std::string& device_id) {
    QUARVEL_TRY(stmt, db_.prepare("SELECT 1 FROM tasks WHERE device_id = ?1 AND state = 'accepted' "
                                  "AND cancel_requested = 1 AND cancel_delivered = 0 LIMIT 1"));
    stmt.bind(1, device_id);
    QUARVEL_TRY(row, stmt.step());
    return row;
}

Outcome<Json> Store::take_cancellations(const Credentials& credentials, std::uint32_t max_tasks,
                                        std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    QUARVEL_TRY(stmt, db_.prepare("SELECT task_id FROM tasks WHERE device_id = ?1 AND state = 'accepted' "
                                  "AND cancel_requested = 1 AND cancel_delivered = 0 ORDER BY seq LIMIT ?2"));
    stmt.bind(1, credentials.device_id).bind(2, std::int64_t{max_tasks});
    Json ids = Json::array();
    for (;;) {
        QUARVEL_TRY(row, stmt.step());
        if (!row) break;
        ids.push_back(stmt.text(0));
    }
    for (const auto& id : ids) {
        QUARVEL_TRY(mark, db_.prepare("UPDATE tasks SET cancel_delivered = 1 WHERE task_id = ?1"));
        mark.bind(1, id.get<std::string>());
        GW_DO(mark.run());
        GW_DO(add_event(id.get<std::string>(), now_ms, "cancel_delivered", Json{{"session_id", credentials.session_id}}));
    }
    GW_DO(tx.commit());
    return ids;
}

Outcome<void> Store::settle_offer(const Credentials& credentials, const std::string& task_id, const OfferUpdate& update,
                                  const Json& record, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    QUARVEL_TRY(state, task_state_for(credentials.device_id, task_id));
    if (update.repeat_state && state == *update.repeat_state) return {};  // a repeat changes nothing
    if (!offerable(state)) return fail(Refusal(409, fmt::format("task is already {}", state)));
    // Every update statement takes the same four parameters, each using those it needs.
    QUARVEL_TRY(stmt, db_.prepare(update.sql));
    stmt.bind(1, task_id).bind(2, std::string_view(record.dump())).bind(3, credentials.session_id).bind(4, ms(now_ms));
    GW_DO(stmt.run());
    GW_DO(add_event(task_id, now_ms, update.event, record));
    GW_DO(tx.commit());
    return {};
}

Outcome<void> Store::accept(const Credentials& credentials, const std::string& task_id, std::uint64_t now_ms) {
    static const OfferUpdate update{
        "UPDATE tasks SET state = 'accepted', session_id = ?3, updated_at_ms = ?4 WHERE task_id = ?1", "accepted",
        task_state::accepted};
    return settle_offer(credentials, task_id, update, Json{{"session_id", credentials.session_id}}, now_ms);
}

Outcome<void> Store::reject(const Credentials& credentials, const std::string& task_id, const Json& rejection,
                            std::uint64_t now_ms) {
    static const OfferUpdate update{"UPDATE tasks SET state = 'rejected', rejection = ?2, session_id = ?3, "
                                    "updated_at_ms = ?4 WHERE task_id = ?1",
                                    "rejected", std::nullopt};
    return settle_offer(credentials, task_id, update, rejection, now_ms);
}

Outcome<void> Store::hold_for_approval(const Credentials& credentials, const std::string& task_id,
                                       const Json& approval, std::uint64_t now_ms) {
    // The task stays on offer: the agent re-examines it on a later poll, once the person decided.
    static const OfferUpdate update{"UPDATE tasks SET state = 'waiting_approval', approval = ?2, updated_at_ms = ?4 "
                                    "WHERE task_id = ?1",
                                    "waiting_approval", std::nullopt};
    return settle_offer(credentials, task_id, update, approval, now_ms);
}

Outcome<void> Store::complete(const Credentials& credentials, const std::string& task_id, const Json& outcome,
                              std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    QUARVEL_TRY(stmt, db_.prepare("SELECT state, outcome FROM tasks WHERE task_id = ?1 AND device_id = ?2"));
    stmt.bind(1, task_id).bind(2, credentials.device_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(refusal(404, refusal_text::unknown_task));
    const std::string state = stmt.text(0);
    if (state == task_state::completed) {
        const bool same = json::strict_equal(stored_json(stmt.optional_text(1)), outcome);
        GW_DO(add_event(task_id, now_ms, same ? "completion_repeated" : "completion_conflict", outcome));
        GW_DO(tx.commit());
        if (!same) return fail(refusal(409, refusal_text::completion_conflict));
        return {};
    }
    if (state != task_state::accepted) return fail(Refusal(409, fmt::format("task is {}, not accepted", state)));
    QUARVEL_TRY(update, db_.prepare("UPDATE tasks SET state = 'completed', outcome = ?2, updated_at_ms = ?3 "
                                    "WHERE task_id = ?1"));
    update.bind(1, task_id).bind(2, std::string_view(outcome.dump())).bind(3, ms(now_ms));
    GW_DO(update.run());
    GW_DO(add_event(task_id, now_ms, "completed", Json{{"session_id", credentials.session_id}}));
    GW_DO(tx.commit());
    return {};
}

Outcome<Json> Store::reconcile(const Credentials& credentials, const std::string& task_id,
                               const std::string& idempotency_key, std::uint64_t now_ms) {
    GW_DO(check_session(credentials, now_ms));
    QUARVEL_TRY(stmt, db_.prepare("SELECT state, outcome, idempotency_key FROM tasks WHERE task_id = ?1 "
                                  "AND device_id = ?2"));
    stmt.bind(1, task_id).bind(2, credentials.device_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(refusal(404, refusal_text::unknown_task));
    if (stmt.text(2) != idempotency_key) return fail(Refusal(409, "idempotency key does not match the task"));
    const std::string state = stmt.text(0);
    // Rejected and cancelled tasks are final without an outcome: no receipt to compare.
    const bool terminal = state == task_state::completed || state == task_state::rejected ||
                          state == task_state::cancelled;
    Json answer{{"terminal", terminal}};
    if (auto outcome = stmt.optional_text(1)) answer["receipt"] = stored_json(outcome);
    return answer;
}

Outcome<void> Store::record_resume(const Credentials& credentials, const Json& resume, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    std::optional<std::string> previous;
    if (auto it = resume.find("previous_session_id"); it != resume.end() && it->is_string())
        previous = it->get<std::string>();
    const Json& checkpoints = resume.at("checkpoints");
    QUARVEL_TRY(stmt, db_.prepare("INSERT INTO resumes (device_id, session_id, previous_session_id, checkpoints, at_ms) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)"));
    stmt.bind(1, credentials.device_id).bind(2, credentials.session_id).bind_optional(3, previous);
    stmt.bind(4, std::string_view(checkpoints.dump())).bind(5, ms(now_ms));
    GW_DO(stmt.run());
    // Each declared task of this device gets the declaration in its history.
    for (const auto& checkpoint : checkpoints) {
        const std::string task_id = checkpoint.at("task_id").get<std::string>();
        if (auto state = task_state_for(credentials.device_id, task_id); !state) continue;
        Json detail = checkpoint;
        detail["session_id"] = credentials.session_id;
        GW_DO(add_event(task_id, now_ms, "resumed", detail));
    }
    GW_DO(tx.commit());
    return {};
}

Outcome<std::string> Store::approve_oauth(const Credentials& credentials, const std::string& request_id,
                                          std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    GW_DO(check_session_in(credentials, now_ms));
    QUARVEL_TRY(stmt, db_.prepare("SELECT redirect_url, state, expires_at_ms FROM oauth_requests "
                                  "WHERE request_id = ?1 AND device_id = ?2"));
    stmt.bind(1, request_id).bind(2, credentials.device_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(Refusal(404, "unknown OAuth request"));
    const std::string redirect = stmt.text(0);
    if (stmt.text(1) != "pending") return fail(Refusal(409, "OAuth request was already approved"));
    if (ms(now_ms) >= stmt.integer(2)) return fail(Refusal(410, "OAuth request has expired"));
    QUARVEL_TRY(update, db_.prepare("UPDATE oauth_requests SET state = 'approved', approved_at_ms = ?2, "
                                    "session_id = ?3 WHERE request_id = ?1"));
    update.bind(1, request_id).bind(2, ms(now_ms)).bind(3, credentials.session_id);
    GW_DO(update.run());
    GW_DO(tx.commit());
    return redirect;
}

}  // namespace quarvel::gateway
