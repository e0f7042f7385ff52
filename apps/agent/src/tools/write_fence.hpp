// The write-root fence for "fs.write": a write may only target an existing path inside one
// of the configured write roots, after every symbolic link is resolved.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::agent {

// True when `arguments` has a string member "path" holding an absolute path whose
// canonical form lies within at least one of `write_roots` (canonical directories).
bool write_target_allowed(const nlohmann::json& arguments, const std::vector<std::filesystem::path>& write_roots);

}  // namespace quarvel::agent
