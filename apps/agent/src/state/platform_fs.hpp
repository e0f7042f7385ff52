// The few file-system steps every durable write of the agent is built from: private modes,
// atomic activation by rename, directory flushing, and one writer that strings them together
// (temporary file, data and metadata flushed, renamed into place, mode 0600).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "quarvel/core/result.hpp"

namespace quarvel::agent::platform_fs {

namespace fs = std::filesystem;

using IoStatus = Result<void, std::error_code>;

// The current errno as an error code.
std::error_code last_error();

// Owns an open descriptor and closes it on every path out, so an early return never leaks it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }
    // Closes now, reporting a failure of close(2) (which can carry a delayed write error).
    IoStatus close();

private:
    int fd_;
};

// Writes every byte, continuing after short writes and interruptions.
IoStatus write_all(int fd, std::string_view bytes);

// How an operating system error is shown in messages: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);

// Sets the permission bits of `path` to 0700.
IoStatus secure_private_directory(const fs::path& path);
// Sets the permission bits of `path` to 0600.
IoStatus secure_private_file(const fs::path& path);
// Renames `source` onto `target`, atomically replacing any file there.
IoStatus activate_state_file(const fs::path& source, const fs::path& target);
// Opens `directory` read-only and flushes it to stable storage, so that renames and deletions
// inside it survive a crash. Error: "sync durable Agent journal directory {path}: {error}".
Status sync_directory(const fs::path& directory);

// Reads a whole file as bytes.
Result<std::string, std::error_code> read_file(const fs::path& path);

enum class CreateMode {
    Truncate,   // reuse a leftover temporary file of the same name
    Exclusive,  // fail when the temporary name already exists
};

struct DurableFile {
    fs::path target;
    fs::path temporary;
    // Names the file in error texts: "create {subject}: {error}", "encode {subject}: ...".
    std::string_view subject;
    CreateMode create = CreateMode::Truncate;
};

// Writes a state file: creates the temporary file with mode 0600 ("create"; a symbolic link at
// the temporary name is refused, not followed), writes the text that `encode` produces
// ("encode"; its own failure is reported the same way), writes one line feed and flushes data
// and metadata ("persist"), renames it onto the target ("activate") and
// sets the target to 0600 ("secure"). The directory is not flushed: callers whose file needs
// it call sync_directory afterwards. A failure before the rename leaves the target untouched.
Status write_durable_file(const DurableFile& file, const std::function<Result<std::string>()>& encode);

}  // namespace quarvel::agent::platform_fs
