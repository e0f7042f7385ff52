#include "quarvel/platform/durable.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quarvel/platform/file_faults.hpp"

namespace quarvel::platform {
namespace {

using Step = DurableWriteError::Step;

// True, with errno set, when a test has this call fail; every system call below asks first.
bool injected(FileCall call, const fs::path& path) {
    const int error = injected_fault(call, path);
    if (error == 0) return false;
    errno = error;
    return true;
}

IoStatus change_mode(const fs::path& path, mode_t mode) {
    if (injected(FileCall::Chmod, path) || ::chmod(path.c_str(), mode) != 0) return fail(last_error());
    return {};
}

IoStatus write_to(int fd, const fs::path& path, std::string_view bytes) {
    if (injected(FileCall::Write, path)) return fail(last_error());
    return write_all(fd, bytes);
}

IoStatus flush(int fd, const fs::path& path) {
    if (injected(FileCall::Sync, path) || ::fsync(fd) != 0) return fail(last_error());
    return {};
}

// Closes `descriptor` in any case, reporting a failure of the close itself.
IoStatus close_file(FileDescriptor& descriptor, const fs::path& path) {
    if (injected(FileCall::Close, path)) {
        auto error = last_error();
        descriptor.reset();
        return fail(error);
    }
    return descriptor.close();
}

std::string_view step_name(Step step) {
    switch (step) {
        case Step::Create: return "create";
        case Step::Encode: return "encode";
        case Step::Persist: return "persist";
        case Step::Activate: return "activate";
        case Step::Secure: return "secure";
        case Step::SyncDirectory: return "sync";
    }
    return "write";
}

Failure<DurableWriteError> step_failure(Step step, std::string_view subject, std::error_code error) {
    return fail(DurableWriteError{step, error, fmt::format("{} {}: {}", step_name(step), subject, os_error_text(error))});
}

// Moves `source` to `target` only when nothing is at `target`. renameat2 does it in one step;
// file systems that lack it get link-then-unlink, which is just as exclusive.
IoStatus activate_exclusively(const fs::path& source, const fs::path& target) {
    if (injected(FileCall::Rename, target)) return fail(last_error());
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_error());
    if (::link(source.c_str(), target.c_str()) != 0) return fail(last_error());
    ::unlink(source.c_str());
    return {};
}

// Removes the temporary file on the way out unless disarmed: in ExclusiveTarget mode it may
// hold a secret that must not linger under a second name after a failed write, and in
// Exclusive mode its name is this write's alone, so nothing would ever reuse it: left behind,
// each failed write on a full disk would keep its part-written bytes until the next start.
class TemporaryCleanup {
public:
    explicit TemporaryCleanup(const fs::path& path) : path_(path) {}
    TemporaryCleanup(const TemporaryCleanup&) = delete;
    TemporaryCleanup& operator=(const TemporaryCleanup&) = delete;
    ~TemporaryCleanup() {
        if (armed_) ::unlink(path_.c_str());
    }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    const fs::path& path_;
    bool armed_ = false;
};

DurableStatus write_content(const DurableFile& file, const std::function<Result<std::string_view>()>& content) {
    // A link planted at the temporary name would redirect the write (and truncate whatever it
    // points to); the temporary name is only ever a regular file of our own.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= file.create == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
    int fd = injected(FileCall::Open, file.temporary) ? -1 : ::open(file.temporary.c_str(), flags, 0600);
    if (fd < 0) return step_failure(Step::Create, file.subject, last_error());
    FileDescriptor out(fd);
    TemporaryCleanup cleanup(file.temporary);
    // A Truncate temporary is left for the next write to reuse.
    if (file.create != CreateMode::Truncate) cleanup.arm();
    // A file left behind with a wider mode must not show the new content even for a moment.
    if (injected(FileCall::Chmod, file.temporary) || ::fchmod(out.get(), 0600) != 0)
        return step_failure(Step::Create, file.subject, last_error());

    auto text = content();
    if (!text)
        return fail(DurableWriteError{Step::Encode, {}, fmt::format("encode {}: {}", file.subject, text.error())});
    if (auto written = write_to(out.get(), file.temporary, *text); !written)
        return step_failure(Step::Encode, file.subject, written.error());

    if (file.final_line_feed) {
        if (auto written = write_to(out.get(), file.temporary, "\n"); !written)
            return step_failure(Step::Persist, file.subject, written.error());
    }
    if (auto flushed = flush(out.get(), file.temporary); !flushed)
        return step_failure(Step::Persist, file.subject, flushed.error());
    if (auto closed = close_file(out, file.temporary); !closed)
        return step_failure(Step::Persist, file.subject, closed.error());

    auto activated = file.create == CreateMode::ExclusiveTarget ? activate_exclusively(file.temporary, file.target)
                                                                : activate_state_file(file.temporary, file.target);
    if (!activated) return step_failure(Step::Activate, file.subject, activated.error());
    cleanup.disarm();
    if (auto secured = secure_private_file(file.target); !secured)
        return step_failure(Step::Secure, file.subject, secured.error());

    if (file.sync_directory) {
        auto directory = file.target.parent_path();
        auto synced = sync_directory(directory.empty() ? fs::path(".") : directory);
        if (!synced) return fail(DurableWriteError{Step::SyncDirectory, {}, std::move(synced).error()});
    }
    return {};
}

}  // namespace

IoStatus secure_private_directory(const fs::path& path) { return change_mode(path, 0700); }

IoStatus secure_private_file(const fs::path& path) { return change_mode(path, 0600); }

IoStatus activate_state_file(const fs::path& source, const fs::path& target) {
    if (injected(FileCall::Rename, target) || ::rename(source.c_str(), target.c_str()) != 0) return fail(last_error());
    return {};
}

Status sync_directory(const fs::path& directory) {
    auto failure = [&](std::error_code error) {
        return fail(fmt::format("sync durable Agent journal directory {}: {}", directory.string(),
                                os_error_text(error)));
    };
    int fd = injected(FileCall::Open, directory) ? -1 : ::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return failure(last_error());
    FileDescriptor guard(fd);
    if (auto flushed = flush(fd, directory); !flushed) return failure(flushed.error());
    if (auto closed = close_file(guard, directory); !closed) return failure(closed.error());
    return {};
}

DurableStatus write_durable_file(const DurableFile& file, const std::function<Result<std::string>()>& encode) {
    std::string text;
    return write_content(file, [&]() -> Result<std::string_view> {
        auto encoded = encode();
        if (!encoded) return fail(std::move(encoded).error());
        text = std::move(*encoded);
        return std::string_view(text);
    });
}

DurableStatus write_durable_file(const DurableFile& file, std::string_view content) {
    return write_content(file, [content]() -> Result<std::string_view> { return content; });
}

}  // namespace quarvel::platform
