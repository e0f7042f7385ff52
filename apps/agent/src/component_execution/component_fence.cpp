#include "component_execution/component_fence.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::agent {

namespace fs = std::filesystem;
namespace cr = component_runtime;

fs::path component_state_dir(const ComponentFence& fence, const cr::ComponentManifest& manifest) {
    return fs::absolute(fence.state_dir) / "components" / manifest.name;
}

fs::path component_temp_dir(const ComponentFence& fence, const cr::ComponentManifest& manifest) {
    return component_state_dir(fence, manifest) / "tmp";
}

Result<cr::ComponentProcess, cr::ProcessHostError> start_component(const fs::path& component_dir,
                                                                   const cr::ComponentManifest& manifest,
                                                                   const std::optional<ComponentFence>& fence) {
    if (!fence) return cr::ComponentProcess::spawn_from_manifest_with_env(component_dir, manifest, {});
    // The name becomes a path: only a valid manifest may name one.
    if (auto valid = manifest.validate(); !valid) return fail(cr::ProcessHostError::invalid_manifest(valid.error()));

    const fs::path state = component_state_dir(*fence, manifest);
    const fs::path temp = component_temp_dir(*fence, manifest);
    for (const auto& dir : {state, temp}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (!ec) {
            if (auto secured = platform::secure_private_directory(dir); !secured) ec = secured.error();
        }
        if (ec)
            return fail(cr::ProcessHostError::write_fence(
                fmt::format("prepare writable directory {}: {}", dir.string(), platform::os_error_text(ec))));
    }
    cr::WriteFence kernel_fence{fence->write_roots, fence->probe};
    kernel_fence.writable.push_back(state);
    return cr::ComponentProcess::spawn_from_manifest_with_env(component_dir, manifest, {{"TMPDIR", temp.string()}},
                                                              {}, kernel_fence);
}

}  // namespace quarvel::agent
