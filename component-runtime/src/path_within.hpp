// Canonical paths: resolving one as the operating system does, and whether one canonical
// path lies under another, compared component by component (so "/a/bc" is not under "/a/b").
#pragma once

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarvel::component_runtime::detail {

// std::filesystem::canonical, except that an empty path fails like realpath(3) does, with
// "No such file or directory" rather than the library's "Invalid argument" (an empty
// component root is a configured value and is reported as missing).
inline std::filesystem::path canonicalize(const std::filesystem::path& path, std::error_code& ec) {
    if (path.empty()) {
        ec = std::error_code(ENOENT, std::system_category());
        return {};
    }
    return std::filesystem::canonical(path, ec);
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
