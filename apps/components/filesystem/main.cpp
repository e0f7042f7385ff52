// The "filesystem" component: lists directories, reads files and writes them atomically.
//
//   list   {path, limit?}                         -> {entries: [{name, type, size?}], truncated}
//   read   {path, offset?, length?}               -> {content | content_base64, size, offset, truncated}
//   write  {path, content | content_base64, create_parents?, follow_symlinks?}
//                                                 -> {path, bytes_written}
//
// Paths must be absolute. A write goes to a fresh temporary file in the target's directory, is
// flushed, renamed over the target and the directory flushed, so a reader sees the old or the
// new content, never a part. Errors carry stable codes: "not_found", "permission_denied",
// "not_a_directory", "is_a_directory", "too_large", "invalid_arguments", "io_error".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quarvel/component_sdk/component.hpp"
#include "quarvel/core/utf8.hpp"
#include "quarvel/platform/io.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdk = quarvel::component_sdk;
namespace platform = quarvel::platform;
using quarvel::fail;
using quarvel::json::Json;

constexpr std::uint64_t default_list_limit = 1000;
constexpr std::uint64_t max_list_limit = 10000;
constexpr std::uint64_t max_read = std::uint64_t{1} << 20;  // per call; larger files are read in parts
constexpr std::size_t max_write = std::size_t{8} << 20;

sdk::ActionError os_error(int error, const std::string& what) {
    std::string code = "io_error";
    switch (error) {
        case ENOENT: code = "not_found"; break;
        case EACCES:
        case EPERM: code = "permission_denied"; break;
        case ENOTDIR: code = "not_a_directory"; break;
        case EISDIR: code = "is_a_directory"; break;
        case EFBIG:
        case ENOSPC: code = "too_large"; break;
        default: break;
    }
    return sdk::ActionError{code, what + ": " + std::strerror(error), false};
}

fs::path absolute_path(const sdk::Arguments& args) {
    fs::path path = args.required_string("path");
    if (!path.is_absolute()) throw sdk::ArgumentError("path: expected an absolute path");
    return path;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::uint32_t n = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' && i + 2 >= text.size()) {
            ++padding;
            v = 0;
        } else return std::nullopt;
        if (padding > 0 && c != '=') return std::nullopt;
        n = (n << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits == 24) {
            out.push_back(static_cast<char>((n >> 16) & 0xff));
            out.push_back(static_cast<char>((n >> 8) & 0xff));
            out.push_back(static_cast<char>(n & 0xff));
            n = 0;
            bits = 0;
        }
    }
    out.resize(out.size() - padding);
    return out;
}

const char* type_of(unsigned char d_type, mode_t mode) {
    if (d_type == DT_DIR || S_ISDIR(mode)) return "directory";
    if (d_type == DT_REG || S_ISREG(mode)) return "file";
    if (d_type == DT_LNK || S_ISLNK(mode)) return "symlink";
    return "other";
}

sdk::ActionResult list_entries(const sdk::Arguments& args) {
    args.allow_only({"path", "limit"});
    const auto path = absolute_path(args);
    const auto limit = args.optional_u64("limit").value_or(default_list_limit);
    if (limit == 0 || limit > max_list_limit) throw sdk::ArgumentError("limit: expected 1 to 10000");
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(os_error(errno, "open directory " + path.string()));
    std::vector<Json> entries;
    bool truncated = false;
    const int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        const bool stated = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        Json item{{"name", quarvel::utf8::lossy(name)}, {"type", type_of(entry->d_type, stated ? st.st_mode : 0)}};
        if (stated && S_ISREG(st.st_mode)) item["size"] = static_cast<std::uint64_t>(st.st_size);
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
    if (entries.size() > limit) {
        entries.resize(limit);
        truncated = true;
    }
    return Json{{"entries", entries}, {"truncated", truncated}};
}

sdk::ActionResult read_file(const sdk::Arguments& args) {
    args.allow_only({"path", "offset", "length"});
    const auto path = absolute_path(args);
    const auto offset = args.optional_u64("offset").value_or(0);
    const auto length = args.optional_u64("length").value_or(max_read);
    if (length > max_read) throw sdk::ArgumentError("length: at most 1048576");
    platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(os_error(errno, "open " + path.string()));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, "inspect " + path.string()));
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR, "read " + path.string()));
    if (!S_ISREG(st.st_mode)) return fail(sdk::ActionError{"invalid_arguments", "path: not a regular file", false});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string bytes(static_cast<std::size_t>(std::min(length, offset < size ? size - offset : 0)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno, "read " + path.string()));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    Json result{{"size", size}, {"offset", offset}, {"truncated", offset + done < size}};
    if (quarvel::utf8::is_valid(bytes)) result["content"] = bytes;
    else result["content_base64"] = base64(bytes);
    return result;
}

// Flushes the directory that holds `path`, so a rename into it survives a power loss.
int sync_parent(const fs::path& path) {
    platform::FileDescriptor dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return errno;
    return 0;
}

sdk::ActionResult write_file(const sdk::Arguments& args) {
    args.allow_only({"path", "content", "content_base64", "create_parents", "follow_symlinks"});
    auto path = absolute_path(args);
    const auto text = args.optional_string("content");
    const auto encoded = args.optional_string("content_base64");
    const bool create_parents = args.optional_bool("create_parents").value_or(false);
    const bool follow_symlinks = args.optional_bool("follow_symlinks").value_or(false);
    if (text.has_value() == encoded.has_value())
        throw sdk::ArgumentError("content: give exactly one of content and content_base64");
    std::string bytes;
    if (text) bytes = *text;
    else if (auto decoded = unbase64(*encoded)) bytes = std::move(*decoded);
    else throw sdk::ArgumentError("content_base64: not base64");
    if (bytes.size() > max_write) return fail(sdk::ActionError{"too_large", "content is larger than 8 MiB", false});

    // A symbolic link at the target is replaced only when asked to follow it, and then its
    // destination is written.
    struct stat st{};
    mode_t mode = 0644;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            if (!follow_symlinks)
                return fail(sdk::ActionError{"invalid_arguments", "path: a symbolic link; pass follow_symlinks to write through it", false});
            std::error_code ec;
            path = fs::canonical(path, ec);
            if (ec) return fail(os_error(ec.value(), "resolve " + path.string()));
            if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, "inspect " + path.string()));
        }
        if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR, "write " + path.string()));
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(os_error(errno, "inspect " + path.string()));
    }
    if (create_parents) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error(ec.value(), "create " + path.parent_path().string()));
    }

    std::random_device random;
    const auto temporary = path.string() + ".tmp-" + std::to_string(random()) + std::to_string(random());
    platform::FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(os_error(errno, "create " + temporary));
    auto abandon = [&temporary](int error, const std::string& what) {
        ::unlink(temporary.c_str());
        return fail(os_error(error, what));
    };
    ::fchmod(fd.get(), mode);  // the mode exactly, whatever the umask
    if (auto written = platform::write_all(fd.get(), bytes); !written)
        return abandon(written.error().value(), "write " + temporary);
    if (::fsync(fd.get()) != 0) return abandon(errno, "flush " + temporary);
    if (auto closed = fd.close(); !closed) return abandon(closed.error().value(), "close " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno, "replace " + path.string());
    if (const int error = sync_parent(path)) return fail(os_error(error, "flush the directory of " + path.string()));
    return Json{{"path", path.string()}, {"bytes_written", bytes.size()}};
}

}  // namespace

int main() {
    sdk::Component component;
    component.on("list", list_entries).on("read", read_file).on("write", write_file);
    return component.run();
}
