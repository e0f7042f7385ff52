#include "components/component_root.hpp"

#include <fmt/format.h>

#include "config/env.hpp"
#include "quarvel/component_runtime/discovery.hpp"

namespace quarvel::agent {

std::filesystem::path component_root() {
    auto configured = env_os_string("QUARVEL_VAVU_COMPONENT_ROOT");
    return configured ? std::filesystem::path(*configured) : std::filesystem::path(default_component_root);
}

Result<std::filesystem::path> component_dir(std::string_view name) {
    bool valid = !name.empty();
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    if (!valid) return fail(fmt::format("invalid component name: {}", name));
    return component_root() / std::string(name);
}

Result<std::vector<component_runtime::ComponentManifest>> installed_components() {
    return component_runtime::installed_component_manifests(component_root());
}

}  // namespace quarvel::agent
