// Reading a whole file into memory, bounded: only regular files are read (a FIFO or a device
// must not block or feed the agent forever) and never more than a cap the caller chooses, so
// a wrong or hostile file cannot make the agent allocate more than it expects.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "quarvel/core/result.hpp"

namespace quarvel::platform {

// The cap for the agent's own small files: component manifests, state records and the like.
// They hold a few kilobytes; 1 MiB leaves generous room for long capability and action lists
// while keeping a mistaken or hostile file (a log, a disk image, a sparse file) cheap to refuse.
inline constexpr std::size_t small_file_limit = std::size_t{1} << 20;

// The text a reader reports for bytes that are not UTF-8.
inline constexpr std::string_view invalid_utf8_message = "stream did not contain valid UTF-8";

// Why a file could not be read (or a path not resolved).
class FileError {
public:
    enum class Kind {
        Os,              // the operating system refused; see os_error()
        NotRegularFile,  // a FIFO, socket or device
        TooLarge,        // more bytes than the cap
        NotUtf8,         // read_utf8_file only
        NulInPath,       // a path holding a NUL byte, which the OS would cut short there
    };

    static FileError os(std::error_code error) { return FileError(Kind::Os, error, 0); }
    static FileError not_regular_file() { return FileError(Kind::NotRegularFile, {}, 0); }
    static FileError too_large(std::size_t limit) { return FileError(Kind::TooLarge, {}, limit); }
    static FileError not_utf8() { return FileError(Kind::NotUtf8, {}, 0); }
    static FileError nul_in_path() { return FileError(Kind::NulInPath, {}, 0); }

    Kind kind() const { return kind_; }
    // Set for Os only.
    const std::error_code& os_error() const { return os_error_; }
    bool not_found() const { return kind_ == Kind::Os && os_error_ == std::errc::no_such_file_or_directory; }
    // "No such file or directory (os error 2)", "not a regular file",
    // "file is larger than 1048576 bytes", "stream did not contain valid UTF-8",
    // "file name contained an unexpected NUL byte".
    std::string message() const;

    bool operator==(const FileError&) const = default;

private:
    FileError(Kind kind, std::error_code error, std::size_t limit) : kind_(kind), os_error_(error), limit_(limit) {}
    Kind kind_;
    std::error_code os_error_;
    std::size_t limit_;
};

// The whole content of the regular file at `path`, at most `max_bytes` of it. A directory
// gives the operating system's "Is a directory"; any other kind of file is refused without
// waiting for a writer. Buffers that are given up on the way are wiped, so a secret read
// through here leaves no stray copy behind.
Result<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a descriptor already open for reading (its position is where reading starts).
Result<std::string, FileError> read_descriptor(int fd, std::size_t max_bytes);

// read_file, then the bytes must be UTF-8.
Result<std::string, FileError> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

// Overwrites memory that held a secret in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

}  // namespace quarvel::platform
