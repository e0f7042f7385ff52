// Canonical paths: resolving one as the operating system does, and whether one canonical
// path lies under another, compared component by component (so "/a/bc" is not under "/a/b").
#pragma once

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "quarvel/component_runtime/io_error.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime::detail {

// The canonical form of `path`, or the I/O error text. Unlike std::filesystem::canonical,
// an empty path fails like realpath(3) ("No such file or directory": an empty component root
// is a configured value that names nothing), and a path holding a NUL byte is refused rather
// than cut short there, so the path that is checked is always the path that is used.
inline Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
    if (path.empty()) return fail(io_error_text(ENOENT));
    if (std::string_view(path.native()).find('\0') != std::string_view::npos)
        return fail(std::string("file name contained an unexpected NUL byte"));
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(io_error_text(ec));
    return canonical;
}

inline bool path_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) continue;  // the empty last piece of a trailing "/"
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

}  // namespace quarvel::component_runtime::detail
