#include "state/platform_fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quarvel::agent::platform_fs {
namespace {

IoStatus change_mode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return fail(last_error());
    return {};
}

std::string step_error(std::string_view step, std::string_view subject, std::string_view cause) {
    return fmt::format("{} {}: {}", step, subject, cause);
}

}  // namespace

std::error_code last_error() { return {errno, std::generic_category()}; }

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

IoStatus FileDescriptor::close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(last_error());
    return {};
}

IoStatus write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

IoStatus secure_private_directory(const fs::path& path) { return change_mode(path, 0700); }

IoStatus secure_private_file(const fs::path& path) { return change_mode(path, 0600); }

IoStatus activate_state_file(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return fail(last_error());
    return {};
}

Status sync_directory(const fs::path& directory) {
    auto failure = [&](std::error_code error) {
        return fail(fmt::format("sync durable Agent journal directory {}: {}", directory.string(),
                                os_error_text(error)));
    };
    int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return failure(last_error());
    FileDescriptor guard(fd);
    if (::fsync(fd) != 0) return failure(last_error());
    if (auto closed = guard.close(); !closed) return failure(closed.error());
    return {};
}

Result<std::string, std::error_code> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    FileDescriptor in(fd);
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Status write_durable_file(const DurableFile& file, const std::function<Result<std::string>()>& encode) {
    // A link planted at the temporary name would redirect the write (and truncate whatever it
    // points to); the temporary name is only ever a regular file of our own.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= file.create == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
    int fd = ::open(file.temporary.c_str(), flags, 0600);
    if (fd < 0) return fail(step_error("create", file.subject, os_error_text(last_error())));
    FileDescriptor out(fd);

    auto text = encode();
    if (!text) return fail(step_error("encode", file.subject, text.error()));
    if (auto written = write_all(out.get(), *text); !written)
        return fail(step_error("encode", file.subject, os_error_text(written.error())));

    if (auto written = write_all(out.get(), "\n"); !written)
        return fail(step_error("persist", file.subject, os_error_text(written.error())));
    if (::fsync(out.get()) != 0) return fail(step_error("persist", file.subject, os_error_text(last_error())));
    if (auto closed = out.close(); !closed)
        return fail(step_error("persist", file.subject, os_error_text(closed.error())));

    if (auto activated = activate_state_file(file.temporary, file.target); !activated)
        return fail(step_error("activate", file.subject, os_error_text(activated.error())));
    if (auto secured = secure_private_file(file.target); !secured)
        return fail(step_error("secure", file.subject, os_error_text(secured.error())));
    return {};
}

}  // namespace quarvel::agent::platform_fs
