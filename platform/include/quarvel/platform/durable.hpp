// The durable write every state file of the agent goes through, and the steps it is built
// from: private modes, atomic activation by rename, and flushing a directory. A file written
// this way is either the old one or the complete new one after a crash, never a mix.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "quarvel/core/result.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::platform {

namespace fs = std::filesystem;

// Sets the permission bits of `path` to 0700.
IoStatus secure_private_directory(const fs::path& path);
// Sets the permission bits of `path` to 0600.
IoStatus secure_private_file(const fs::path& path);
// Renames `source` onto `target`, atomically replacing any file there.
IoStatus activate_state_file(const fs::path& source, const fs::path& target);
// Opens `directory` read-only and flushes it to stable storage, so that renames and deletions
// inside it survive a crash. Error: "sync durable Agent journal directory {path}: {error}".
Status sync_directory(const fs::path& directory);

enum class CreateMode {
    Truncate,         // a leftover temporary file of the same name is reused; the target is replaced
    Exclusive,        // the temporary name must not exist yet; the target is replaced
    ExclusiveTarget,  // the target must not exist and is never replaced (a key file)
};

struct DurableFile {
    fs::path target;
    fs::path temporary;
    // Names the file in error texts: "create {subject}: {error}", "encode {subject}: ...".
    std::string_view subject;
    CreateMode create = CreateMode::Truncate;
    // One line feed after the content, as text state files end.
    bool final_line_feed = true;
    // Flush the directory after the rename, so the rename itself survives a power loss.
    bool sync_directory = true;
};

struct DurableWriteError {
    enum class Step { Create, Encode, Persist, Activate, Secure, SyncDirectory };
    Step step = Step::Create;
    // The operating system's error; none when the encoder itself failed.
    std::error_code os_error;
    // "{step} {subject}: {cause}", or sync_directory's own text.
    std::string message;
};

using DurableStatus = Result<void, DurableWriteError>;

// Writes a file durably and atomically:
//   create   the temporary file, mode 0600 even when one was left behind with another mode;
//            a symbolic link at the temporary name is refused, not followed
//   encode   the content that `encode` produces (its own failure is reported here too)
//   persist  the final line feed, then data and metadata flushed, then closed
//   activate renamed onto the target (ExclusiveTarget: only if no target exists)
//   secure   the target set to 0600
//   then the directory flushed with sync_directory when the file asks for it.
// A failure before "activate" leaves the target as it was. In the two exclusive modes a failed
// write removes its temporary file (its name is this write's alone, and it may hold a
// secret); a Truncate temporary stays for the next write to reuse.
// Each system call consults the test seam of file_faults.hpp first.
DurableStatus write_durable_file(const DurableFile& file, const std::function<Result<std::string>()>& encode);
// The same with content that cannot fail to encode. The content is not copied.
DurableStatus write_durable_file(const DurableFile& file, std::string_view content);

}  // namespace quarvel::platform
