// The installed components under a component root (component_root(const Settings&) says
// which): the directory of one component by name, and discovery of all of them.
#pragma once

#include <filesystem>
#include <memory>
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

// A component root that keeps its last discovery until something that discovery looked at
// changes. The kernel queues a note of every change in the directories it read (inotify), so
// routing a batch costs a resolution of the root and one read of that queue, however many
// components are installed. Where a change could go unnoticed (a manifest or entrypoint reached
// through a link, a watch the kernel refuses), nothing is kept and every call discovers afresh.
// Copies share one state; safe to use from any thread.
class ComponentRoot {
public:
    using Discovery = Result<std::vector<component_runtime::ComponentManifest>>;

    ComponentRoot() : ComponentRoot(std::filesystem::path()) {}
    ComponentRoot(std::filesystem::path root);  // NOLINT(google-explicit-constructor): a root is all it is

    const std::filesystem::path& path() const { return root_; }
    // What installed_components(path()) answers now.
    std::shared_ptr<const Discovery> discovery() const;

private:
    struct Kept;
    std::filesystem::path root_;
    std::shared_ptr<Kept> kept_;
};

}  // namespace quarvel::agent
