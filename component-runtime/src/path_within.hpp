// Whether one canonical path lies under another, compared component by component (so
// "/a/bc" is not under "/a/b").
#pragma once

#include <algorithm>
#include <filesystem>

namespace quarvel::component_runtime::detail {

inline bool path_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) continue;  // the empty last piece of a trailing "/"
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

}  // namespace quarvel::component_runtime::detail
