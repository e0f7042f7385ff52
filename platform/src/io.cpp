#include "quarvel/platform/io.hpp"

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

namespace quarvel::platform {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return fmt::format("{} (os error {})", error.message(), error.value());
    return error.message();
}

std::string os_error_text(int errno_value) { return os_error_text(std::error_code(errno_value, std::system_category())); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoStatus FileDescriptor::close() {
    int fd = release();
    if (fd < 0) return {};
    // After EINTR the descriptor is already closed on Linux; retrying could close another one.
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

}  // namespace quarvel::platform
