// The installed components under a component root (component_root(const Settings&) says
// which): the directory of one component by name, and discovery of all of them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// <root>/<name>; the name must be non-empty a-z 0-9 "-", otherwise
// "invalid component name: {name}". No file system access.
Result<std::filesystem::path> component_dir(const std::filesystem::path& root, std::string_view name);

// Discovery under `root`.
Result<std::vector<component_runtime::ComponentManifest>> installed_components(const std::filesystem::path& root);

}  // namespace quarvel::agent
