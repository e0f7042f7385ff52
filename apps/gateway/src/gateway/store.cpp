// The operator half of the Store: opening and migrating the file, tokens, devices, tasks and
// OAuth requests as the operator commands see them, and the helpers both halves use.
#include "gateway/store.hpp"

#include <fmt/format.h>

#include "gateway/crypto.hpp"
#include "gateway/store_support.hpp"

namespace quarvel::gateway {

namespace {

constexpr std::string_view schema_v1 = R"sql(
CREATE TABLE tokens (
  token_hash TEXT PRIMARY KEY,
  reusable INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL UNIQUE,
  credential_id TEXT NOT NULL,
  hostname TEXT NOT NULL,
  platform TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  approved INTEGER NOT NULL,
  security_mode TEXT NOT NULL DEFAULT 'trusted',
  heartbeat_interval_ms INTEGER NOT NULL DEFAULT 10000,
  capabilities TEXT,
  tool_routes TEXT,
  last_heartbeat TEXT,
  last_seen_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  approved_at_ms INTEGER
);
CREATE TABLE nonces (
  nonce TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE CASCADE,
  expires_at_ms INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
  session_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL
);
CREATE TABLE tasks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL REFERENCES devices(device_id),
  tool TEXT NOT NULL,
  arguments TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  deadline_ms INTEGER,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  session_id TEXT REFERENCES sessions(session_id),
  outcome TEXT,
  rejection TEXT,
  approval TEXT,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  cancel_delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tasks_by_device_state ON tasks(device_id, state, seq);
CREATE TABLE task_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL REFERENCES tasks(task_id),
  at_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX task_events_by_task ON task_events(task_id, seq);
CREATE TABLE resumes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL REFERENCES devices(device_id),
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  previous_session_id TEXT,
  checkpoints TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE TABLE oauth_requests (
  request_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(device_id),
  redirect_url TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL,
  approved_at_ms INTEGER,
  session_id TEXT REFERENCES sessions(session_id)
);
PRAGMA user_version = 1;
)sql";

}  // namespace

Result<Store> Store::open(const std::filesystem::path& file) {
    QUARVEL_TRY(db, Database::open(file));
    Store store(std::move(db));
    if (auto migrated = store.migrate(); !migrated) return fail(std::move(migrated).error());
    return store;
}

Status Store::migrate() {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("PRAGMA user_version"));
    QUARVEL_TRY(row, stmt.step());
    const std::int64_t version = row ? stmt.integer(0) : 0;
    if (version > schema_version)
        return fail(fmt::format("database schema version {} is newer than this Gateway supports ({})", version,
                                schema_version));
    if (version == 0) GW_DO(db_.exec(schema_v1));
    return tx.commit();
}

Status Store::add_event(const std::string& task_id, std::uint64_t now_ms, std::string_view kind, const Json& detail) {
    QUARVEL_TRY(stmt, db_.prepare("INSERT INTO task_events (task_id, at_ms, kind, detail) VALUES (?1, ?2, ?3, ?4)"));
    stmt.bind(1, task_id).bind(2, ms(now_ms)).bind(3, kind).bind(4, std::string_view(detail.dump()));
    return stmt.run();
}

Outcome<std::string> Store::task_state_for(const std::string& device_id, const std::string& task_id) {
    QUARVEL_TRY(stmt, db_.prepare("SELECT state FROM tasks WHERE task_id = ?1 AND device_id = ?2"));
    stmt.bind(1, task_id).bind(2, device_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(Refusal(404, std::string(refusal_text::unknown_task)));
    return stmt.text(0);
}

Outcome<void> Store::set_task_state(const std::string& task_id, std::string_view state, std::uint64_t now_ms) {
    QUARVEL_TRY(stmt, db_.prepare("UPDATE tasks SET state = ?2, updated_at_ms = ?3 WHERE task_id = ?1"));
    stmt.bind(1, task_id).bind(2, state).bind(3, ms(now_ms));
    GW_DO(stmt.run());
    return {};
}

// ---- operator ----

Outcome<std::string> Store::create_token(bool reusable, std::uint64_t expires_at_ms, std::uint64_t now_ms) {
    std::string token = random_token("qgt_");
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare(
                          "INSERT INTO tokens (token_hash, reusable, expires_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4)"));
    stmt.bind(1, std::string_view(sha256_hex(token))).bind(2, std::int64_t{reusable}).bind(3, ms(expires_at_ms))
        .bind(4, ms(now_ms));
    GW_DO(stmt.run());
    GW_DO(tx.commit());
    return token;
}

Outcome<Json> Store::list_devices() {
    QUARVEL_TRY(stmt, db_.prepare("SELECT device_id, hostname, platform, agent_version, approved, security_mode, "
                                  "heartbeat_interval_ms, last_seen_ms, last_heartbeat, created_at_ms "
                                  "FROM devices ORDER BY created_at_ms, device_id"));
    Json devices = Json::array();
    for (;;) {
        QUARVEL_TRY(row, stmt.step());
        if (!row) break;
        Json device{{"device_id", stmt.text(0)},
                    {"hostname", stmt.text(1)},
                    {"platform", stmt.text(2)},
                    {"agent_version", stmt.text(3)},
                    {"status", stmt.integer(4) ? "approved" : "pending"},
                    {"security_mode", stmt.text(5)},
                    {"heartbeat_interval_ms", stmt.integer(6)},
                    {"last_seen_ms", nullable_integer(stmt, 7)},
                    {"last_heartbeat", stored_json(stmt.optional_text(8))},
                    {"created_at_ms", stmt.integer(9)}};
        devices.push_back(std::move(device));
    }
    return devices;
}

Outcome<void> Store::approve_device(const std::string& device_id, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("UPDATE devices SET approved = 1, approved_at_ms = coalesce(approved_at_ms, ?2) "
                                  "WHERE device_id = ?1"));
    stmt.bind(1, device_id).bind(2, ms(now_ms));
    GW_DO(stmt.run());
    if (changes(db_) == 0) return fail(Refusal(404, std::string(refusal_text::unknown_device)));
    GW_DO(tx.commit());
    return {};
}

Outcome<void> Store::set_device(const std::string& device_id, std::optional<std::string> security_mode,
                                std::optional<std::uint64_t> heartbeat_interval_ms) {
    if (security_mode && *security_mode != "trusted" && *security_mode != "guarded" && *security_mode != "locked")
        return fail(Refusal(400, "security mode must be trusted, guarded or locked"));
    if (heartbeat_interval_ms && (*heartbeat_interval_ms == 0 || *heartbeat_interval_ms > max_stored))
        return fail(Refusal(400, "heartbeat interval must be a positive number of milliseconds"));
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("UPDATE devices SET security_mode = coalesce(?2, security_mode), "
                                  "heartbeat_interval_ms = coalesce(?3, heartbeat_interval_ms) WHERE device_id = ?1"));
    stmt.bind(1, device_id).bind_optional(2, std::move(security_mode));
    stmt.bind_optional(3, heartbeat_interval_ms ? std::optional<std::int64_t>(ms(*heartbeat_interval_ms)) : std::nullopt);
    GW_DO(stmt.run());
    if (changes(db_) == 0) return fail(Refusal(404, std::string(refusal_text::unknown_device)));
    GW_DO(tx.commit());
    return {};
}

Outcome<std::string> Store::submit_task(const NewTask& task, std::uint64_t now_ms) {
    if (task.tool.empty()) return fail(Refusal(400, "tool must not be empty"));
    if (task.deadline_ms && *task.deadline_ms > max_stored) return fail(Refusal(400, "deadline is out of range"));
    std::string task_id = random_token("task_", 12);
    std::string key = random_token("idem_", 12);
    QUARVEL_TRY(tx, Transaction::begin(db_));
    {
        QUARVEL_TRY(known, db_.prepare("SELECT 1 FROM devices WHERE device_id = ?1"));
        known.bind(1, task.device_id);
        QUARVEL_TRY(row, known.step());
        if (!row) return fail(Refusal(404, std::string(refusal_text::unknown_device)));
    }
    QUARVEL_TRY(stmt, db_.prepare("INSERT INTO tasks (task_id, device_id, tool, arguments, idempotency_key, deadline_ms, "
                                  "state, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)"));
    stmt.bind(1, task_id).bind(2, task.device_id).bind(3, task.tool).bind(4, std::string_view(task.arguments.dump()));
    stmt.bind(5, key).bind_optional(6, task.deadline_ms ? std::optional<std::int64_t>(ms(*task.deadline_ms)) : std::nullopt);
    stmt.bind(7, task_state::queued).bind(8, ms(now_ms));
    GW_DO(stmt.run());
    GW_DO(add_event(task_id, now_ms, "submitted", Json::object()));
    GW_DO(tx.commit());
    return task_id;
}

Outcome<Json> Store::show_task(const std::string& task_id) {
    QUARVEL_TRY(stmt, db_.prepare("SELECT task_id, device_id, tool, arguments, idempotency_key, deadline_ms, state, "
                                  "created_at_ms, updated_at_ms, session_id, outcome, rejection, approval, "
                                  "cancel_requested FROM tasks WHERE task_id = ?1"));
    stmt.bind(1, task_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(Refusal(404, std::string(refusal_text::unknown_task)));
    Json task{{"task_id", stmt.text(0)},
              {"device_id", stmt.text(1)},
              {"tool", stmt.text(2)},
              {"arguments", stored_json(stmt.text(3))},
              {"idempotency_key", stmt.text(4)},
              {"deadline_ms", nullable_integer(stmt, 5)},
              {"state", stmt.text(6)},
              {"created_at_ms", stmt.integer(7)},
              {"updated_at_ms", stmt.integer(8)},
              {"session_id", stmt.optional_text(9) ? Json(*stmt.optional_text(9)) : Json()},
              {"outcome", stored_json(stmt.optional_text(10))},
              {"rejection", stored_json(stmt.optional_text(11))},
              {"approval", stored_json(stmt.optional_text(12))},
              {"cancel_requested", stmt.integer(13) != 0}};
    QUARVEL_TRY(events, db_.prepare("SELECT seq, at_ms, kind, detail FROM task_events WHERE task_id = ?1 ORDER BY seq"));
    events.bind(1, task_id);
    Json list = Json::array();
    for (;;) {
        QUARVEL_TRY(more, events.step());
        if (!more) break;
        list.push_back(Json{{"sequence", events.integer(0)},
                            {"at_ms", events.integer(1)},
                            {"kind", events.text(2)},
                            {"detail", stored_json(events.text(3))}});
    }
    task["events"] = std::move(list);
    return task;
}

Outcome<Json> Store::cancel_task(const std::string& task_id, std::uint64_t now_ms) {
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("SELECT state, cancel_requested FROM tasks WHERE task_id = ?1"));
    stmt.bind(1, task_id);
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail(Refusal(404, std::string(refusal_text::unknown_task)));
    const std::string state = stmt.text(0);
    const bool requested = stmt.integer(1) != 0;
    std::string effect;
    if (state == task_state::queued || state == task_state::waiting_approval) {
        if (auto set = set_task_state(task_id, task_state::cancelled, now_ms); !set) return fail(std::move(set).error());
        GW_DO(add_event(task_id, now_ms, "cancelled", Json{{"before", state}}));
        effect = "cancelled";
    } else if (state == task_state::accepted) {
        if (!requested) {
            QUARVEL_TRY(update, db_.prepare("UPDATE tasks SET cancel_requested = 1, updated_at_ms = ?2 WHERE task_id = ?1"));
            update.bind(1, task_id).bind(2, ms(now_ms));
            GW_DO(update.run());
            GW_DO(add_event(task_id, now_ms, "cancel_requested", Json::object()));
        }
        effect = "cancel_requested";
    } else {
        return fail(Refusal(409, fmt::format("task is already {}", state)));
    }
    GW_DO(tx.commit());
    return Json{{"task_id", task_id}, {"result", effect}};
}

Outcome<Json> Store::stats() {
    Json counts = Json::object();
    for (std::string_view state : {task_state::queued, task_state::waiting_approval, task_state::accepted,
                                   task_state::completed, task_state::rejected, task_state::cancelled})
        counts[std::string(state)] = 0;
    QUARVEL_TRY(stmt, db_.prepare("SELECT state, count(*) FROM tasks GROUP BY state"));
    for (;;) {
        QUARVEL_TRY(row, stmt.step());
        if (!row) break;
        counts[stmt.text(0)] = stmt.integer(1);
    }
    QUARVEL_TRY(devices, db_.prepare("SELECT count(*), coalesce(sum(approved), 0) FROM devices"));
    QUARVEL_TRY(row, devices.step());
    (void)row;
    return Json{{"tasks", counts}, {"devices", devices.integer(0)}, {"approved_devices", devices.integer(1)}};
}

Outcome<std::string> Store::create_oauth_request(const std::string& device_id, const std::string& redirect_url,
                                                 std::uint64_t expires_at_ms, std::uint64_t now_ms) {
    if (redirect_url.empty()) return fail(Refusal(400, "redirect URL must not be empty"));
    std::string request_id = random_token("oar_");
    QUARVEL_TRY(tx, Transaction::begin(db_));
    QUARVEL_TRY(stmt, db_.prepare("INSERT INTO oauth_requests (request_id, device_id, redirect_url, state, "
                                  "created_at_ms, expires_at_ms) SELECT ?1, device_id, ?3, 'pending', ?4, ?5 "
                                  "FROM devices WHERE device_id = ?2"));
    stmt.bind(1, request_id).bind(2, device_id).bind(3, redirect_url).bind(4, ms(now_ms)).bind(5, ms(expires_at_ms));
    GW_DO(stmt.run());
    if (changes(db_) == 0) return fail(Refusal(404, std::string(refusal_text::unknown_device)));
    GW_DO(tx.commit());
    return request_id;
}

}  // namespace quarvel::gateway
