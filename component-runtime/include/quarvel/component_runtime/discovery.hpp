// Finding the installed components: every real directory directly under the component root
// that holds a valid "component.json" naming that directory and an entrypoint inside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

// What a scan looks at, told to a caller that keeps the scan's answer until any of it changes.
class ScanWatcher {
public:
    virtual ~ScanWatcher() = default;
    // Before the scan lists `directory` or looks at an entry directly in it; the canonical
    // root comes first.
    virtual void reading_directory(const std::filesystem::path& directory) = 0;
    // Before the scan reads a manifest, which another hard link may change in place.
    virtual void reading_file(const std::filesystem::path& file) = 0;
    // The scan reached a file through a symbolic link or "..": a change to it may happen in a
    // directory the scan never names.
    virtual void followed_link() = 0;
};

// The valid manifests in directory-name byte order, or the first problem as text; a single
// bad component fails the whole scan, and finding none is an error too.
Result<std::vector<ComponentManifest>> installed_component_manifests(const std::filesystem::path& root);
Result<std::vector<ComponentManifest>> installed_component_manifests(const std::filesystem::path& root,
                                                                     ScanWatcher& watcher);

}  // namespace quarvel::component_runtime
