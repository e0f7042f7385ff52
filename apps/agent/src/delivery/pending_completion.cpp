/*
 * Turns finished task outcomes into one JSON file per task and moves those files through storing,
 * loading, removal and quarantine. Storing encodes the record and passes the text to the durable
 * writer; loading lists, sorts and decodes the files. No state is held in memory between calls:
 * the directory is what they share, and the path derived from the task id is how each finds the
 * file again. Depth and size are checked before a write, so a record goes through
 * storable_pending_completion first, or an outcome beyond the limits is refused instead of stored
 * as a failure.
 */
#include "delivery/pending_completion.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "delivery/journal_names.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/files.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using platform::os_error_text;

// Keys keep their insertion order here. encode_journal writes the same fields in the same order by
// hand, so a field changed in one must be changed in the other.
nlohmann::ordered_json outcome_json(const protocol::TaskOutcome& outcome) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (const auto* succeeded = std::get_if<protocol::TaskOutcome::Succeeded>(&outcome.value)) {
        j["status"] = "succeeded";
        j["result"] = nlohmann::ordered_json(succeeded->result);
        return j;
    }
    const auto& error = std::get<protocol::TaskOutcome::Failed>(outcome.value).error;
    nlohmann::ordered_json failure = nlohmann::ordered_json::object();
    failure["code"] = error.code;
    failure["message"] = error.message;
    failure["retryable"] = error.retryable;
    j["status"] = "failed";
    j["error"] = std::move(failure);
    return j;
}

// How deeply arrays and objects nest in `value`; a scalar is 0. Iterative: results come from
// outside and may be as deep as any reader allows.
std::size_t nesting_depth(const json::Json& value) {
    std::size_t deepest = 0;
    // The stack lives on the heap, so a deep value cannot exhaust the call stack. The root starts
    // at 1, which counts only if it is a container: in {"a":[1]} the object gives 1, the array 2,
    // and the number pushed with depth 3 is skipped.
    std::vector<std::pair<const json::Json*, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        // A copy, not a reference: pop_back destroys the element, and the pushes below may move
        // the rest.
        const auto [node, depth] = open.back();
        open.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *node) open.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// The record, the completed and the outcome objects around a result.
constexpr std::size_t record_own_depth = 3;

// Why a record has no journal text. The flag steers storable_pending_completion: a record beyond
// the limits is replaced by a failure, while one that cannot be encoded is handed back unchanged.
struct EncodeFailure {
    bool beyond_limits = false;  // the file would be refused on load; else not encodable at all
    std::string message;
};

// dump adds the quotes and escapes, and throws on invalid UTF-8; encode_journal calls this inside
// its try block for that reason.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The journal text without its final line feed. The record's own fields are laid out as the
// two-space pretty form lays them out; the result alone is compact.
Result<std::string, EncodeFailure> encode_journal(const PendingCompletion& record) {
    const auto& outcome = record.completed.outcome.value;
    const auto* succeeded = std::get_if<protocol::TaskOutcome::Succeeded>(&outcome);
    // Only a result can nest freely, since a failure has a fixed shape. The result {"a":[1]} has
    // depth 2, so its file counts as 5. The check comes before dump, which recurses once per
    // level.
    if (succeeded) {
        const auto depth = record_own_depth + nesting_depth(succeeded->result);
        if (depth > json::max_nesting_depth)
            return fail(EncodeFailure{true, fmt::format("it nests {} levels, over the journal's limit of {}", depth,
                                                        json::max_nesting_depth)});
    }
    std::string text;
    try {
        // Doubled braces are the format library's escape for a single literal brace; every
        // inserted string has already been quoted and escaped.
        text = fmt::format("{{\n  \"previous_session_id\": {},\n  \"idempotency_key\": {},\n  \"completed\": {{\n"
                           "    \"task_id\": {},\n    \"outcome\": {{\n",
                           quoted(record.previous_session_id.str()), quoted(record.idempotency_key.str()),
                           quoted(record.task_id().str()));
        if (succeeded) {
            text += "      \"status\": \"succeeded\",\n      \"result\": ";
            // Without an indent argument dump emits no line breaks, and those inside strings are
            // escaped, so the result stays on one line whatever it holds.
            text += succeeded->result.dump();
            text += "\n";
        } else {
            const auto& error = std::get<protocol::TaskOutcome::Failed>(outcome).error;
            text += fmt::format("      \"status\": \"failed\",\n      \"error\": {{\n        \"code\": {},\n"
                                "        \"message\": {},\n        \"retryable\": {}\n      }}\n",
                                quoted(error.code), quoted(error.message), error.retryable);
        }
        text += "    }\n  }\n}";
    } catch (const nlohmann::json::exception& e) {
        // Reached for text that is not valid UTF-8, for example. The flag stays false because size
        // and depth are not the cause.
        return fail(EncodeFailure{false, e.what()});
    }
    // With its final line feed.
    const auto size = text.size() + 1;
    // The limit itself is allowed: 67,108,863 bytes of text plus the line feed make 67,108,864 and
    // pass, one byte more is refused. The load reads with the same constant, so the two must stay
    // equal for a stored file to be readable again.
    if (size > max_pending_completion_file_size)
        return fail(EncodeFailure{true, fmt::format("it takes {} bytes, over the journal's limit of {}", size,
                                                    max_pending_completion_file_size)});
    return text;
}

// Flushes the directory that holds the entry for `directory`, not `directory` itself. `no_parent`
// is the error for a root or empty path, so that each caller can name its own directory.
Status sync_parent(const fs::path& directory, std::string_view no_parent) {
    auto parent = containing_directory(directory);
    if (!parent) return fail(std::string(no_parent));
    return platform::sync_directory(*parent);
}

// Renames `source` onto `destination` only when nothing is there, so a quarantined outcome is
// never overwritten, even by a second quarantine racing past the existence check. File systems
// without RENAME_NOREPLACE get link-then-unlink, which is just as exclusive.
platform::IoStatus rename_without_replacing(const fs::path& source, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three codes mean that the flag is not supported here. Any other, including the one for
    // an existing destination, is a real answer and must not lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(platform::last_error());
    // link fails when the destination exists, which keeps the move exclusive. If the unlink after
    // it fails, one file is left under both names; the next quarantine of the task recognises that
    // by inode and only has to remove the pending name.
    if (::link(source.c_str(), destination.c_str()) != 0) return fail(platform::last_error());
    if (::unlink(source.c_str()) != 0) return fail(platform::last_error());
    return {};
}

// Whether `a` and `b` are regular files with the same bytes (or one file under two names).
// Anything unreadable counts as different, so nothing is ever dropped on a doubt.
bool same_content(const fs::path& a, const fs::path& b) {
    // With O_NOFOLLOW a symbolic link at either name fails to open, so it counts as different even
    // if it points to equal bytes.
    platform::FileDescriptor first(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    platform::FileDescriptor second(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!first.valid() || !second.valid()) return false;
    struct stat first_stat {};
    struct stat second_stat {};
    if (::fstat(first.get(), &first_stat) != 0 || ::fstat(second.get(), &second_stat) != 0) return false;
    if (!S_ISREG(first_stat.st_mode) || !S_ISREG(second_stat.st_mode)) return false;
    // Device and inode together identify a file, so two names of one file need no reading. Files
    // of different length are ruled out next, also without reading.
    if (first_stat.st_dev == second_stat.st_dev && first_stat.st_ino == second_stat.st_ino) return true;
    if (first_stat.st_size != second_stat.st_size) return false;
    // Reads exactly `size` bytes unless the file ends first.
    auto fill = [](int fd, char* into, std::size_t size) -> std::size_t {
        std::size_t got = 0;
        while (got < size) {
            const auto n = ::read(fd, into + got, size - got);
            // A signal interrupted the read before it transferred anything, so it is simply
            // repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    std::vector<char> left(std::size_t{1} << 16);
    std::vector<char> right(left.size());
    for (;;) {
        // Filling both buffers completely keeps the two files aligned even when single reads come
        // back short. A round of less than 64 KiB ends the comparison: files of 131,072 bytes take
        // two full rounds and a third, empty one.
        const auto n = fill(first.get(), left.data(), left.size());
        if (fill(second.get(), right.data(), right.size()) != n) return false;
        if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n), right.begin())) return false;
        if (n < left.size()) return true;
    }
}

}  // namespace

// The record as a JSON value, with no check of depth or size. The store does not use it: the
// file's text comes from encode_journal, which keeps the result compact.
nlohmann::ordered_json PendingCompletion::to_json() const {
    nlohmann::ordered_json completed_json = nlohmann::ordered_json::object();
    completed_json["task_id"] = completed.task_id.str();
    completed_json["outcome"] = outcome_json(completed.outcome);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["previous_session_id"] = previous_session_id.str();
    j["idempotency_key"] = idempotency_key.str();
    j["completed"] = std::move(completed_json);
    return j;
}

// Checks the fields only. Whether the task id fits the file it came from is checked by
// read_pending_completion_files, which knows the path.
Result<PendingCompletion> PendingCompletion::from_json(const json::Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct PendingCompletion"));
    QUARVEL_TRY(previous_session_id, reader.required_id<SessionId>("previous_session_id"));
    QUARVEL_TRY(idempotency_key, reader.required_id<IdempotencyKey>("idempotency_key"));
    QUARVEL_TRY(completed_json, reader.required("completed"));
    QUARVEL_TRY(completed, protocol::TaskCompleted::from_json(*completed_json));
    return PendingCompletion{std::move(previous_session_id), std::move(idempotency_key), std::move(completed)};
}

PendingCompletion storable_pending_completion(PendingCompletion record) {
    auto encoded = encode_journal(record);
    // A record that fails to encode for another reason is returned as it is, and the store then
    // reports that error.
    if (encoded || !encoded.error().beyond_limits) return record;
    // Only the outcome is replaced. Session, idempotency key and task id stay, so the failure is
    // filed under the same name and delivered for the same offer.
    record.completed.outcome = protocol::TaskOutcome::failed(protocol::TaskFailure{
        outcome_too_large_code, fmt::format("task outcome cannot be stored: {}", encoded.error().message), false});
    return record;
}

// Hexadecimal lets an id hold any byte, "/" included, and keeps byte order, so sorting names sorts
// ids. That holds for prefixes too: "74.json" for the id t comes before "742d31.json" for t-1,
// because "." sorts before the digits.
fs::path pending_completion_path(const fs::path& dir, const TaskId& task_id) {
    return dir / (hex_file_stem(task_id.view()) + ".json");
}

Status store_pending_completion(const fs::path& pending_root, const PendingCompletion& record) {
    std::error_code ec;
    fs::create_directories(pending_root, ec);
    if (ec) return fail(fmt::format("create pending completion directory: {}", os_error_text(ec)));
    // Done before the first byte is written, so that no outcome ever lies in a directory with
    // wider permissions.
    if (auto secured = platform::secure_private_directory(pending_root); !secured)
        return fail(fmt::format("secure pending completion directory: {}", os_error_text(secured.error())));
    // A root created just now exists only once its own parent directory is flushed.
    if (auto synced = sync_parent(pending_root, "pending completion directory has no parent"); !synced)
        return synced;

    auto target = pending_completion_path(pending_root, record.task_id());
    // A fresh name per write: two writers of one task never share a temporary file.
    auto temporary = pending_root / (hex_file_stem(record.task_id().view()) + ".json.vavu." + random_uuid_hex());
    platform::DurableFile file{target, temporary, "pending completion journal", platform::CreateMode::Exclusive};
    // encode_journal leaves this byte off its text but has already counted it against the size
    // limit.
    file.final_line_feed = true;
    file.sync_directory = true;  // the target lies in the root: this flushes the rename
    // The text is produced inside the callback, so a record beyond the limits comes back as an
    // error of the write.
    auto written = platform::write_durable_file(file, [&record]() -> Result<std::string> {
        auto encoded = encode_journal(record);
        if (!encoded) return fail(std::move(encoded).error().message);
        return std::move(*encoded);
    });
    if (!written) return fail(std::move(written).error().message);
    return {};
}

namespace detail {

Result<std::vector<PendingCompletion>> read_pending_completion_files(const fs::path& pending_root,
                                                                     const std::vector<fs::path>& files) {
    std::vector<PendingCompletion> records;
    records.reserve(files.size());
    std::set<TaskId> seen;
    for (const auto& path : files) {
        auto text = platform::read_utf8_file(path, max_pending_completion_file_size);
        if (!text) return fail(fmt::format("read pending completion {}: {}", path.string(), text.error().message()));
        auto record = json::decode<PendingCompletion>(*text);
        if (!record) return fail(fmt::format("decode pending completion {}: {}", path.string(), record.error()));
        // Removal and quarantine find a file through its task id. A record loaded from a copied or
        // renamed file would be delivered, but its file would never be found and would be loaded
        // again on each pass. The comparison is by path text, so `files` must be spelled with the
        // same root.
        if (path != pending_completion_path(pending_root, record->task_id()))
            return fail(fmt::format("pending completion filename does not match task id: {}", path.string()));
        // Different names cannot both match one task id, so after the check above only a list that
        // repeats a path gets here.
        if (!seen.insert(record->task_id()).second)
            return fail(fmt::format("duplicate pending completion for task {}", record->task_id()));
        records.push_back(std::move(*record));
    }
    return records;
}

Result<std::string> stored_pending_completion_text(const PendingCompletion& record) {
    auto encoded = encode_journal(record);
    if (!encoded) return fail(std::move(encoded).error().message);
    return std::move(*encoded) + "\n";
}

}  // namespace detail

Result<PendingJournal> load_pending_completions(const fs::path& pending_root) {
    std::error_code ec;
    fs::directory_iterator entries(pending_root, ec);
    if (ec) {
        // No directory means that nothing has been stored yet, which is a normal state and not an
        // error.
        if (ec == std::errc::no_such_file_or_directory) return PendingJournal{};
        return fail(fmt::format("read pending completion directory: {}", os_error_text(ec)));
    }
    std::vector<fs::path> files;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        // Temporary names end in a UUID, so they and any foreign file are skipped, not deleted.
        const auto& path = entries->path();
        if (path.extension() == ".json") files.push_back(path);
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish with the
    // error still set. Without this check a partial listing would pass for the whole journal.
    if (ec) return fail(fmt::format("read pending completion entry: {}", os_error_text(ec)));

    const auto by_name = [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    };
    PendingJournal journal;
    // With 600 files, nth_element puts the 512 smallest names in front in no particular order, 88
    // are counted as waiting and dropped, and only the 512 are sorted below. With exactly 512
    // nothing waits.
    if (files.size() > max_pending_completions) {
        const auto cut = files.begin() + static_cast<std::ptrdiff_t>(max_pending_completions);
        std::nth_element(files.begin(), cut, files.end(), by_name);
        journal.waiting = files.size() - max_pending_completions;
        files.erase(cut, files.end());
    }
    std::sort(files.begin(), files.end(), by_name);
    auto records = detail::read_pending_completion_files(pending_root, files);
    if (!records) return fail(std::move(records).error());
    journal.records = std::move(*records);
    return journal;
}

Status remove_pending_completion(const fs::path& pending_root, const TaskId& task_id) {
    auto path = pending_completion_path(pending_root, task_id);
    if (::unlink(path.c_str()) != 0) {
        // Taken right after the unlink, before another call can overwrite errno.
        auto error = platform::last_error();
        // Someone else (a worker or a recovery pass) already removed it.
        if (error == std::errc::no_such_file_or_directory) return {};
        return fail(fmt::format("remove pending completion journal: {}", os_error_text(error)));
    }
    // Until this flush a power loss can bring the name back, and the outcome would then be loaded
    // and offered once more.
    return platform::sync_directory(pending_root);
}

Result<fs::path> quarantine_pending_completion(const fs::path& pending_root, const PendingCompletion& record,
                                               std::string_view reason) {
    // The quarantine is a sibling of the pending root, so a move is normally a rename within one
    // file system, with no copying.
    auto state_dir = containing_directory(pending_root);
    if (!state_dir) return fail("pending completion root has no parent");
    auto quarantine_dir = *state_dir / completion_quarantine_dir_name;

    std::error_code ec;
    fs::create_directories(quarantine_dir, ec);
    if (ec) return fail(fmt::format("create completion quarantine: {}", os_error_text(ec)));
    if (auto secured = platform::secure_private_directory(quarantine_dir); !secured)
        return fail(fmt::format("secure completion quarantine: {}", os_error_text(secured.error())));

    auto source = pending_completion_path(pending_root, record.task_id());
    auto destination = pending_completion_path(quarantine_dir, record.task_id());
    // Anything at all there, even a dangling link, is an earlier quarantine that must be kept.
    struct stat existing {};
    // This look only selects the path to take. A destination that appears after it is still caught
    // by the exclusive rename below.
    if (::lstat(destination.c_str(), &existing) == 0) {
        // A power loss after the move can bring the pending name back beside its quarantined
        // copy. That move is done already: the pending name goes, or the record is offered,
        // refused and reconciled forever.
        if (!same_content(source, destination))
            return fail(fmt::format("completion quarantine already contains task {}", record.task_id()));
        // A pending name that has vanished meanwhile is fine, since its absence is the goal here.
        if (::unlink(source.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("quarantine pending completion: {}", os_error_text(platform::last_error())));
        if (auto synced = platform::sync_directory(pending_root); !synced) return fail(std::move(synced).error());
        write_raw(EventStream::Stderr, fmt::format("AGENT_COMPLETION_QUARANTINED task_id={} reason={} path={}\n",
                                                   record.task_id(), reason, destination.string()));
        return destination;
    }

    if (auto moved = rename_without_replacing(source, destination); !moved) {
        // Another quarantine created the destination after the lstat above; the answer is the same
        // as if it had been seen there.
        if (moved.error() == std::errc::file_exists)
            return fail(fmt::format("completion quarantine already contains task {}", record.task_id()));
        return fail(fmt::format("quarantine pending completion: {}", os_error_text(moved.error())));
    }
    // The file has moved by now. An error from here on is returned to the caller, but the move is
    // not undone.
    if (auto secured = platform::secure_private_file(destination); !secured)
        return fail(fmt::format("secure quarantined completion: {}", os_error_text(secured.error())));

    // The new name is flushed before the loss of the old one. A power loss in between can then
    // leave the record under both names, which the branch above settles, but not under neither.
    if (auto synced = platform::sync_directory(quarantine_dir); !synced) return fail(std::move(synced).error());
    if (auto synced = sync_parent(quarantine_dir, "completion quarantine directory has no parent"); !synced)
        return fail(std::move(synced).error());
    if (auto synced = platform::sync_directory(pending_root); !synced) return fail(std::move(synced).error());

    // Written raw so that the line is exactly the text with one final line feed.
    write_raw(EventStream::Stderr, fmt::format("AGENT_COMPLETION_QUARANTINED task_id={} reason={} path={}\n",
                                               record.task_id(), reason, destination.string()));
    return destination;
}

}  // namespace quarvel::agent
