#include "delivery/session_history.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "delivery/journal_names.hpp"
#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/files.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;

// The file holds at most 512 short identifiers: a few hundred kilobytes at the very most.
constexpr std::size_t max_history_file_size = std::size_t{1} << 20;

struct SessionHistory {
    std::vector<SessionId> sessions;

    static Result<SessionHistory> from_json(const json::Json& value) {
        QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct SessionHistory"));
        QUARVEL_TRY(list, reader.required("sessions"));
        QUARVEL_TRY(sessions, json::decode_array<SessionId>(*list, [](const json::Json& v) {
                        return json::as_id<SessionId>(v);
                    }));
        return SessionHistory{std::move(sessions)};
    }
};

Failure<std::string> too_many() {
    return fail(fmt::format("Agent session history exceeds {} entries", max_session_history));
}

// The history path with its extension replaced by "json.vavu." and a fresh UUID.
fs::path history_temporary_path(const fs::path& history_path) {
    auto temporary = history_path;
    temporary.replace_extension(".json.vavu." + random_uuid_hex());
    return temporary;
}

}  // namespace

Result<std::vector<SessionId>> load_session_history(const fs::path& history_path) {
    auto text = platform::read_utf8_file(history_path, max_history_file_size);
    if (!text) {
        if (text.error().not_found()) return std::vector<SessionId>{};
        return fail(fmt::format("read Agent session history: {}", text.error().message()));
    }
    return decode_session_history(*text);
}

Result<std::vector<SessionId>> decode_session_history(std::string_view text) {
    auto history = json::decode<SessionHistory>(text);
    if (!history) return fail(fmt::format("decode Agent session history: {}", history.error()));
    if (history->sessions.size() > max_session_history) return too_many();

    std::vector<SessionId> unique;
    unique.reserve(history->sessions.size());
    std::set<SessionId> seen;
    for (auto& session : history->sessions)
        if (seen.insert(session).second) unique.push_back(std::move(session));
    return unique;
}

Status store_session_history(const fs::path& history_path, const std::vector<SessionId>& sessions) {
    if (sessions.size() > max_session_history) return too_many();
    platform::DurableFile file{history_path, history_temporary_path(history_path), "Agent session history",
                               platform::CreateMode::Exclusive};
    file.final_line_feed = true;
    // Flushed below, where a path without a parent gets its own text.
    file.sync_directory = false;
    auto written = platform::write_durable_file(file, [&sessions]() -> Result<std::string> {
        try {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& session : sessions) list.push_back(session.str());
            nlohmann::ordered_json document = nlohmann::ordered_json::object();
            document["sessions"] = std::move(list);
            return document.dump(2);
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string(e.what()));
        }
    });
    if (!written) return fail(std::move(written).error().message);
    auto directory = containing_directory(history_path);
    if (!directory) return fail("Agent session history has no parent");
    return platform::sync_directory(*directory);
}

Status remember_session(const fs::path& history_path, const SessionId& session_id) {
    QUARVEL_TRY(sessions, load_session_history(history_path));
    if (std::find(sessions.begin(), sessions.end(), session_id) != sessions.end()) return {};
    if (sessions.size() >= max_session_history)
        return fail(fmt::format("Agent accepted-session journal is full at {} entries", max_session_history));
    sessions.push_back(session_id);
    return store_session_history(history_path, sessions);
}

}  // namespace quarvel::agent
