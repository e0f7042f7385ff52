#include "components/component_root.hpp"

#include <fmt/format.h>

#include "quarvel/component_runtime/discovery.hpp"

namespace quarvel::agent {

Result<std::filesystem::path> component_dir(const std::filesystem::path& root, std::string_view name) {
    bool valid = !name.empty();
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    if (!valid) return fail(fmt::format("invalid component name: {}", name));
    return root / std::string(name);
}

Result<std::vector<component_runtime::ComponentManifest>> installed_components(const std::filesystem::path& root) {
    return component_runtime::installed_component_manifests(root);
}

}  // namespace quarvel::agent
