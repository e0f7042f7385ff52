// Canonical paths: resolving one as the operating system does, and whether one lies inside
// another, compared component by component (so "/srv/data-old" is not inside "/srv/data").
#pragma once

#include <filesystem>

#include "quarvel/core/result.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::platform {

// The canonical form of `path` (every link, "." and ".." resolved; it must exist). Unlike
// std::filesystem::canonical, an empty path fails like realpath(3) with "No such file or
// directory" (an empty configured path names nothing), and a path holding a NUL byte is
// refused rather than cut short there, so the path that is checked is the path that is used.
Result<std::filesystem::path, FileError> canonical_path(const std::filesystem::path& path);

// True when `candidate` equals `root` or lies below it, comparing path components; empty
// components (from a trailing "/") carry nothing. Both are expected canonical. An empty root
// names no place, so nothing is within it.
bool path_within(const std::filesystem::path& candidate, const std::filesystem::path& root);

}  // namespace quarvel::platform
