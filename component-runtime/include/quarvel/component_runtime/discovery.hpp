// Finding the installed components: every real directory directly under the component root
// that holds a valid "component.json" naming that directory and an entrypoint inside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

// The valid manifests in directory-name byte order, or the first problem as text; a single
// bad component fails the whole scan, and finding none is an error too.
Result<std::vector<ComponentManifest>> installed_component_manifests(const std::filesystem::path& root);

}  // namespace quarvel::component_runtime
