#include "quarvel/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quarvel/core/utf8.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::platform {
namespace {

// A buffer that wipes what it gives up: on growth, on failure and when it is dropped unused.
class CarefulBuffer {
public:
    explicit CarefulBuffer(std::size_t capacity) { data_.reserve(capacity); }
    CarefulBuffer(const CarefulBuffer&) = delete;
    CarefulBuffer& operator=(const CarefulBuffer&) = delete;
    ~CarefulBuffer() { wipe(data_.data(), data_.capacity()); }

    std::size_t size() const { return data_.size(); }
    std::size_t spare() const { return data_.capacity() - data_.size(); }
    // Room for at least `wanted` more bytes, moving the content by hand so the old block is
    // wiped before it is freed.
    void reserve_more(std::size_t wanted) {
        if (spare() >= wanted) return;
        std::string bigger;
        bigger.reserve(std::max(data_.capacity() * 2, data_.size() + wanted));
        bigger.append(data_);
        wipe(data_.data(), data_.capacity());
        data_.swap(bigger);
    }
    // Reads at most `room` bytes at the end; the result of read(2).
    ssize_t read_from(int fd, std::size_t room) {
        std::size_t before = data_.size();
        data_.resize(before + room);
        ssize_t n = ::read(fd, data_.data() + before, room);
        data_.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
        return n;
    }
    std::string take() { return std::move(data_); }

private:
    std::string data_;
};

// How much room to add when the file turns out longer than its size said (files under /proc
// say 0).
constexpr std::size_t read_step = 8192;

}  // namespace

std::string FileError::message() const {
    switch (kind_) {
        case Kind::Os: return os_error_text(os_error_);
        case Kind::NotRegularFile: return "not a regular file";
        case Kind::TooLarge: return fmt::format("file is larger than {} bytes", limit_);
        case Kind::NotUtf8: return std::string(invalid_utf8_message);
        case Kind::NulInPath: return "file name contained an unexpected NUL byte";
    }
    return "file error";
}

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

Result<std::string, FileError> read_descriptor(int fd, std::size_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(FileError::os(last_error()));
    if (S_ISDIR(info.st_mode)) return fail(FileError::os(std::error_code(EISDIR, std::system_category())));
    if (!S_ISREG(info.st_mode)) return fail(FileError::not_regular_file());
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (size > max_bytes) return fail(FileError::too_large(max_bytes));

    // The size is only a hint (the file may change while it is read), but when it is right
    // the buffer never grows, and one extra byte of room sees the end of the file.
    CarefulBuffer buffer(static_cast<std::size_t>(size) + 1);
    for (;;) {
        if (buffer.size() > max_bytes) return fail(FileError::too_large(max_bytes));
        if (buffer.spare() == 0) buffer.reserve_more(read_step);
        // Up to one byte past the cap, so that a file just over it is noticed.
        std::size_t room = std::min(buffer.spare(), max_bytes + 1 - buffer.size());
        ssize_t n = buffer.read_from(fd, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(FileError::os(last_error()));
        }
        if (n == 0) break;
    }
    return buffer.take();
}

Result<std::string, FileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    if (std::memchr(path.c_str(), '\0', path.native().size()) != nullptr) return fail(FileError::nul_in_path());
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a
    // terminal named here must not become the agent's controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(FileError::os(last_error()));
    FileDescriptor in(fd);
    return read_descriptor(in.get(), max_bytes);
}

Result<std::string, FileError> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto text = read_file(path, max_bytes);
    if (!text) return text;
    if (!utf8::is_valid(*text)) {
        wipe(text->data(), text->size());
        return fail(FileError::not_utf8());
    }
    return text;
}

}  // namespace quarvel::platform
