// Starting a component process the way the agent does: inside the kernel write fence when the
// operator turned it on. A fenced component, and every command it runs, may create, change,
// remove or rename files only beneath the write roots, the component's own state directory
// "<state dir>/components/<name>" and its temporary directory "<that>/tmp" (given to it as
// TMPDIR), plus the common device files; what it reads and runs is left as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

struct ComponentFence {
    std::vector<std::filesystem::path> write_roots;  // canonical
    std::filesystem::path state_dir;                 // the agent's
    component_runtime::LandlockProbe probe = component_runtime::probe_landlock;  // the kernel's, but in tests
};

// The component's own state directory and its temporary directory under the fence's state dir.
std::filesystem::path component_state_dir(const ComponentFence& fence, const component_runtime::ComponentManifest& manifest);
std::filesystem::path component_temp_dir(const ComponentFence& fence, const component_runtime::ComponentManifest& manifest);

// Starts the component; with a fence, its state and temporary directories are made first
// (mode 0700) and it is started inside the fence with TMPDIR set. A fence that cannot be put
// on is a WriteFence error and nothing is started.
Result<component_runtime::ComponentProcess, component_runtime::ProcessHostError> start_component(
    const std::filesystem::path& component_dir, const component_runtime::ComponentManifest& manifest,
    const std::optional<ComponentFence>& fence);

}  // namespace quarvel::agent
