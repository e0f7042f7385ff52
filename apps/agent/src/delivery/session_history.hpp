// The session history "accepted-sessions.json": every session in which the agent accepted a
// task and that a restart has not yet reconciled, oldest first. A task accepted in a session
// can end without any stored outcome when the process stops; this list is how the next
// process start finds such sessions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

inline constexpr const char* accepted_sessions_file_name = "accepted-sessions.json";

// More entries are refused on load and on store; remember_session never adds a 513th.
inline constexpr std::size_t max_session_history = 512;

// The listed sessions, later duplicates dropped (the first copy keeps its place). A missing
// file is an empty list. Errors: "read Agent session history: {}", "decode Agent session
// history: {}", "Agent session history exceeds 512 entries".
Result<std::vector<SessionId>> load_session_history(const std::filesystem::path& history_path);

// The decoding step of load_session_history, on the file's text.
Result<std::vector<SessionId>> decode_session_history(std::string_view text);

// Writes {"sessions": [...]} durably (exclusive temporary, flush, rename, 0600, directory
// flush). The directory is not created: it is the state directory. Errors: "Agent session
// history exceeds 512 entries", "{create|encode|persist|activate|secure} Agent session
// history: {}", "Agent session history has no parent", the directory flush's own text.
Status store_session_history(const std::filesystem::path& history_path, const std::vector<SessionId>& sessions);

// Adds the session unless it is listed already (then nothing is written). Refuses a 513th
// entry: "Agent accepted-session journal is full at 512 entries".
Status remember_session(const std::filesystem::path& history_path, const SessionId& session_id);

}  // namespace quarvel::agent
