#include "components/hello_components.hpp"

#include <fmt/format.h>

#include "quarvel/component_runtime/discovery.hpp"

namespace quarvel::agent {

Result<HelloCapabilities> hello_capabilities(const std::filesystem::path& root) {
    QUARVEL_TRY(manifests, component_runtime::installed_component_manifests(root));
    HelloCapabilities hello;
    for (const auto& manifest : manifests) {
        for (const auto& text : manifest.capabilities) {
            auto capability = Capability::create(text);
            if (!capability)
                return fail(fmt::format("invalid installed component capability {}: {}", text,
                                        capability.error().message()));
            hello.capabilities.insert(std::move(*capability));
        }
        for (const auto& action : manifest.actions) {
            if (!action.tool) continue;
            auto capability = Capability::create(action.capability);
            if (!capability)
                return fail(fmt::format("invalid installed component action capability {}: {}", action.capability,
                                        capability.error().message()));
            if (!hello.tool_routes.emplace(*action.tool, std::move(*capability)).second)
                return fail(fmt::format("duplicate installed component tool route: {}", *action.tool));
        }
    }
    // The built-in echo is always served, and its route wins over a component's.
    auto echo = Capability::create("agent.echo");
    if (!echo) return fail(fmt::format("invalid builtin capability: {}", echo.error().message()));
    hello.capabilities.insert(*echo);
    hello.tool_routes.insert_or_assign("agent.echo", std::move(*echo));
    return hello;
}

}  // namespace quarvel::agent
