// Descriptors and the operating system's errors as the agent and the component runtime use
// them: an owner that always closes, a write loop that survives short writes, and the one way
// an OS error is shown in messages ("No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "quarvel/core/result.hpp"

namespace quarvel::platform {

using IoStatus = Result<void, std::error_code>;

// The current errno as an error code.
std::error_code last_error();

// "{description} (os error {number})" for an operating system error; any other error code
// shows its own message.
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);

// Owns an open descriptor and closes it on every path out, so an early return never leaks it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now when open, ignoring the outcome (for descriptors only read from, or on a path
    // that already failed).
    void reset();
    // Closes now, reporting a failure of close(2) (which can carry a delayed write error).
    // The descriptor is gone afterwards either way.
    IoStatus close();

private:
    int fd_ = -1;
};

// Writes every byte, continuing after short writes and interruptions.
IoStatus write_all(int fd, std::string_view bytes);

}  // namespace quarvel::platform
