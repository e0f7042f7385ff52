// Where the installed components live: QUARVEL_VAVU_COMPONENT_ROOT (raw bytes, an empty
// value counts as set), else "components-installed" relative to the working directory.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

inline constexpr std::string_view default_component_root = "components-installed";

// The configured root, as given (not canonicalized).
std::filesystem::path component_root();

// <component root>/<name>; the name must be non-empty a-z 0-9 "-", otherwise
// "invalid component name: {name}". No file system access.
Result<std::filesystem::path> component_dir(std::string_view name);

// Discovery under the configured root.
Result<std::vector<component_runtime::ComponentManifest>> installed_components();

}  // namespace quarvel::agent
