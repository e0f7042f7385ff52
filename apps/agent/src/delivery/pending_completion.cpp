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
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(platform::last_error());
    if (::link(source.c_str(), destination.c_str()) != 0) return fail(platform::last_error());
    if (::unlink(source.c_str()) != 0) return fail(platform::last_error());
    return {};
}

}  // namespace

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

Result<PendingCompletion> PendingCompletion::from_json(const json::Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct PendingCompletion"));
    QUARVEL_TRY(previous_session_id, reader.required_id<SessionId>("previous_session_id"));
    QUARVEL_TRY(idempotency_key, reader.required_id<IdempotencyKey>("idempotency_key"));
    QUARVEL_TRY(completed_json, reader.required("completed"));
    QUARVEL_TRY(completed, protocol::TaskCompleted::from_json(*completed_json));
    return PendingCompletion{std::move(previous_session_id), std::move(idempotency_key), std::move(completed)};
}

fs::path pending_completion_path(const fs::path& dir, const TaskId& task_id) {
    return dir / (hex_file_stem(task_id.view()) + ".json");
}

Status store_pending_completion(const fs::path& pending_root, const PendingCompletion& record) {
    std::error_code ec;
    fs::create_directories(pending_root, ec);
    if (ec) return fail(fmt::format("create pending completion directory: {}", os_error_text(ec)));
    if (auto secured = platform::secure_private_directory(pending_root); !secured)
        return fail(fmt::format("secure pending completion directory: {}", os_error_text(secured.error())));
    // A root created just now exists only once its own parent directory is flushed.
    if (auto synced = sync_parent(pending_root, "pending completion directory has no parent"); !synced)
        return synced;

    auto target = pending_completion_path(pending_root, record.task_id());
    // A fresh name per write: two writers of one task never share a temporary file.
    auto temporary = pending_root / (hex_file_stem(record.task_id().view()) + ".json.vavu." + random_uuid_hex());
    platform::DurableFile file{target, temporary, "pending completion journal", platform::CreateMode::Exclusive};
    file.final_line_feed = true;
    file.sync_directory = true;  // the target lies in the root: this flushes the rename
    auto written = platform::write_durable_file(file, [&record]() -> Result<std::string> {
        try {
            return record.to_json().dump(2);
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string(e.what()));
        }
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
        if (path != pending_completion_path(pending_root, record->task_id()))
            return fail(fmt::format("pending completion filename does not match task id: {}", path.string()));
        if (!seen.insert(record->task_id()).second)
            return fail(fmt::format("duplicate pending completion for task {}", record->task_id()));
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace detail

Result<std::vector<PendingCompletion>> load_pending_completions(const fs::path& pending_root) {
    std::error_code ec;
    fs::directory_iterator entries(pending_root, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::vector<PendingCompletion>{};
        return fail(fmt::format("read pending completion directory: {}", os_error_text(ec)));
    }
    std::vector<fs::path> files;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        // Temporary names end in a UUID, so they and any foreign file are skipped, not deleted.
        const auto& path = entries->path();
        if (path.extension() == ".json") files.push_back(path);
    }
    if (ec) return fail(fmt::format("read pending completion entry: {}", os_error_text(ec)));

    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    if (files.size() > max_pending_completions)
        return fail(fmt::format("pending completion journal exceeds {} entries", max_pending_completions));
    return detail::read_pending_completion_files(pending_root, files);
}

Status remove_pending_completion(const fs::path& pending_root, const TaskId& task_id) {
    auto path = pending_completion_path(pending_root, task_id);
    if (::unlink(path.c_str()) != 0) {
        auto error = platform::last_error();
        // Someone else (a worker or a recovery pass) already removed it.
        if (error == std::errc::no_such_file_or_directory) return {};
        return fail(fmt::format("remove pending completion journal: {}", os_error_text(error)));
    }
    return platform::sync_directory(pending_root);
}

Result<fs::path> quarantine_pending_completion(const fs::path& pending_root, const PendingCompletion& record,
                                               std::string_view reason) {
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
    if (::lstat(destination.c_str(), &existing) == 0)
        return fail(fmt::format("completion quarantine already contains task {}", record.task_id()));

    if (auto moved = rename_without_replacing(source, destination); !moved) {
        if (moved.error() == std::errc::file_exists)
            return fail(fmt::format("completion quarantine already contains task {}", record.task_id()));
        return fail(fmt::format("quarantine pending completion: {}", os_error_text(moved.error())));
    }
    if (auto secured = platform::secure_private_file(destination); !secured)
        return fail(fmt::format("secure quarantined completion: {}", os_error_text(secured.error())));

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
