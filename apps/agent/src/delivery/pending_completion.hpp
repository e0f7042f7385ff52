// The pending completion journal: every task outcome is written here, durably, before the
// Gateway hears of it, and leaves only once the Gateway holds it (remove) or holds a different
// one (quarantine). One JSON file per task under "pending-completions"; files set aside after a
// conflict go to the sibling "completion-quarantine" and are never read again.
//
// All operations are blocking file-system calls with flushes: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

inline constexpr const char* pending_completions_dir_name = "pending-completions";
inline constexpr const char* completion_quarantine_dir_name = "completion-quarantine";

// At most this many journal files are read by one load, bounding the memory and time of every
// recovery pass; the files after them wait for the next pass.
inline constexpr std::size_t max_pending_completions = 512;

// The largest journal file that is read. A file holds a whole task result, and results of file
// reads or command output can run to megabytes. The store refuses to write a larger file (a
// component's answer line is capped at 16 MiB, but escaping can grow a text sixfold), so the
// cap only ever stops a foreign or runaway file from being read whole.
inline constexpr std::size_t max_pending_completion_file_size = std::size_t{64} << 20;

// The failure an outcome becomes when no journal file that loads again could hold it.
inline constexpr const char* outcome_too_large_code = "task_outcome_too_large";

// One finished task awaiting confirmed delivery.
struct PendingCompletion {
    SessionId previous_session_id;  // the session the task was claimed and run in
    IdempotencyKey idempotency_key;  // of the task's offer
    protocol::TaskCompleted completed;

    const TaskId& task_id() const { return completed.task_id; }

    // previous_session_id, idempotency_key, completed { task_id, outcome { status, result | error } }.
    nlohmann::ordered_json to_json() const;
    // All three fields and the required fields of TaskCompleted; unknown fields ignored,
    // duplicates refused by the strict reader.
    static Result<PendingCompletion> from_json(const json::Json& value);
};

// `dir` / hex(task id) + ".json", e.g. "742d31.json" for the task t-1.
std::filesystem::path pending_completion_path(const std::filesystem::path& dir, const TaskId& task_id);

// The record as it can be stored: unchanged when its file would load again, otherwise the same
// task failed with `outcome_too_large_code` (not retryable) and a message saying why: a result
// nested deeper than the reader reads, or a file over `max_pending_completion_file_size`. An
// outcome must be passed through this before it is stored, since storing the original would
// fail every time.
PendingCompletion storable_pending_completion(PendingCompletion record);

// Writes the record durably under its task id, replacing an earlier file of the same task:
// the pending root is created (0700) and made durable in its parent, the content goes to a
// fresh exclusive temporary name, is flushed, renamed into place, set to 0600, and the rename
// is flushed. A failure leaves the final file as it was. A record whose file would not load
// again is refused ("encode pending completion journal: ...") and nothing is written.
//
// The file is the record's fields two-space indented, one per line, with the result written
// compactly on its own line: indenting a deep result would multiply its size without bound.
Status store_pending_completion(const std::filesystem::path& pending_root, const PendingCompletion& record);

// What one load reads of the journal.
struct PendingJournal {
    std::vector<PendingCompletion> records;  // the first `max_pending_completions` files by name
    std::size_t waiting = 0;                 // files after them, not read
};

// The records of the first 512 files in ascending byte order of file name (so of task id), and
// how many files wait after them. A missing root is empty and is not created. Only "*.json"
// files count; an unreadable or undecodable file among those read, a file name that does not
// match its task id, or a task seen twice fails the whole load, and nothing is changed on disk.
// A journal of more files is not refused: writing is never limited, and refusing the load
// would keep an agent whose Gateway took outcomes slowly from ever delivering them.
Result<PendingJournal> load_pending_completions(const std::filesystem::path& pending_root);

// Deletes the task's file and flushes the root. A missing file is already removed: success,
// and the directory is not touched.
Status remove_pending_completion(const std::filesystem::path& pending_root, const TaskId& task_id);

// Moves the task's file into "completion-quarantine" next to the pending root, flushes both
// directories and the state directory, writes the AGENT_COMPLETION_QUARANTINED line and returns
// the new path. Refused when the quarantine already holds a different file for the task; the
// pending file then stays where it is. When it holds the same bytes (a power loss undid only
// the removal of the pending name), the pending file is removed and the move counts as done.
Result<std::filesystem::path> quarantine_pending_completion(const std::filesystem::path& pending_root,
                                                           const PendingCompletion& record, std::string_view reason);

namespace detail {
// Load steps after the listing: reads and checks `files` (already sorted) in order.
// Exposed so that the duplicate-task check, which a directory listing cannot reach, is tested.
Result<std::vector<PendingCompletion>> read_pending_completion_files(const std::filesystem::path& pending_root,
                                                                     const std::vector<std::filesystem::path>& files);
// The file's text as the store writes it, final line feed included, or why it is refused.
// Exposed so that the fuzz target reads back exactly what is stored.
Result<std::string> stored_pending_completion_text(const PendingCompletion& record);
}  // namespace detail

}  // namespace quarvel::agent
