/*
 * Scans a component root one level deep and returns the manifests found there, in byte order of
 * their directory names. Each directory is resolved, its manifest read and parsed, and its
 * entrypoint confirmed to be a regular file inside it. The first failure ends the scan, and no
 * partial list is returned. Along the way the watcher hears which directories and files the scan
 * looks at and when a link took part, failed scans included.
 */
#include "quarvel/component_runtime/discovery.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quarvel/component_runtime/registry.hpp"
#include "quarvel/platform/io.hpp"
#include "quarvel/platform/paths.hpp"
#include "utf8.hpp"

namespace quarvel::component_runtime {
namespace fs = std::filesystem;
namespace {

// Ignores every notice, so the overload without a watcher can run the same scan.
struct Unwatched final : ScanWatcher {
    void reading_directory(const fs::path&) override {}
    void reading_file(const fs::path&) override {}
    void followed_link() override {}
};

// Every directory from `dir` down to the parent of `file` (a lexical path under `dir`).
void reading_directories_to(ScanWatcher& watcher, const fs::path& dir, const fs::path& file) {
    fs::path at = dir;
    // With dir "/r/a" and file "/r/a/bin/x/run" this reports "/r/a/bin" and then "/r/a/bin/x". The
    // directory itself is left out, as the scan has already reported it; for a file directly in it
    // the relative path is ".", which ends the loop.
    for (const auto& part : file.parent_path().lexically_relative(dir)) {
        if (part == ".") break;
        at /= part;
        watcher.reading_directory(at);
    }
}

}  // namespace

Result<std::vector<ComponentManifest>> installed_component_manifests(const fs::path& root) {
    Unwatched unwatched;
    return installed_component_manifests(root, unwatched);
}

Result<std::vector<ComponentManifest>> installed_component_manifests(const fs::path& root, ScanWatcher& watcher) {
    auto resolved_root = platform::canonical_path(root);
    if (!resolved_root)
        return fail(fmt::format("canonicalize component root {}: {}", root.string(), resolved_root.error().message()));
    const fs::path canonical_root = std::move(*resolved_root);
    std::error_code ec;
    if (!fs::is_directory(canonical_root, ec)) return fail(fmt::format("component root is not a directory: {}", root.string()));
    watcher.reading_directory(canonical_root);

    fs::directory_iterator it(canonical_root, ec);
    if (ec) return fail(fmt::format("read component root {}: {}", root.string(), platform::os_error_text(ec)));
    std::vector<fs::path> entries;
    // A failed increment turns the iterator into the end iterator, so the loop can finish with ec
    // set. The check after the loop is what tells a broken listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    if (ec) return fail(fmt::format("read component directory entry: {}", platform::os_error_text(ec)));
    // The file system lists entries in no particular order. Sorting makes the result, and which of
    // several faulty components is reported, the same on each run.
    std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });

    ComponentRegistry registry;
    std::set<std::string> tool_routes;
    std::vector<ComponentManifest> found;
    for (const auto& entry : entries) {
        // symlink_status does not follow links, so a link to a directory is seen as a link and
        // skipped.
        auto type = fs::symlink_status(entry, ec);
        if (ec) return fail(fmt::format("inspect component entry {}: {}", entry.string(), platform::os_error_text(ec)));
        if (type.type() != fs::file_type::directory) continue;  // links and files are not components

        auto resolved_dir = platform::canonical_path(entry);
        if (!resolved_dir)
            return fail(fmt::format("canonicalize component directory: {}", resolved_dir.error().message()));
        const fs::path dir = std::move(*resolved_dir);
        // The entry may have changed since its type was read, so containment is tested on the
        // resolved path.
        if (!platform::path_within(dir, canonical_root))
            return fail(fmt::format("component directory escapes root: {}", dir.string()));

        watcher.reading_directory(dir);
        fs::path manifest_path = dir / "component.json";
        if (fs::is_symlink(manifest_path, ec)) watcher.followed_link();
        // A directory without a manifest is passed over, not an error. Unlike the test for a
        // symlink, this one follows links, so a linked manifest is accepted after the watcher has
        // been told.
        if (!fs::is_regular_file(manifest_path, ec)) continue;
        watcher.reading_file(manifest_path);
        auto text = read_manifest_text(manifest_path);
        if (!text)
            return fail(fmt::format("read component manifest {}: {}", manifest_path.string(), text.error().message()));
        auto manifest = ComponentManifest::parse(*text);
        if (!manifest)
            return fail(fmt::format("parse component manifest {}: {}", manifest_path.string(), manifest.error().message()));

        // A parsed manifest's name is plain ASCII, so a directory name that is not UTF-8 could
        // never match it; the check below gives that case its own error.
        const std::string dir_name = entry.filename().native();
        if (!detail::is_valid_utf8(dir_name))
            return fail(fmt::format("component directory name is not UTF-8: {}", dir.string()));
        if (dir_name != manifest->name)
            return fail(fmt::format("component directory/manifest mismatch: directory={} manifest={}", dir_name,
                                    manifest->name));

        const fs::path joined = dir / manifest->entrypoint;
        // Folds "." and doubled slashes without asking the file system: "./bin//run" becomes
        // "bin/run" under dir. The canonical path differs from this one when a link was resolved
        // on the way.
        const fs::path lexical = joined.lexically_normal();
        // Reported before the entrypoint is resolved, so the watcher knows these directories even
        // if resolving fails.
        if (platform::path_within(lexical, dir)) reading_directories_to(watcher, dir, lexical);
        auto resolved_entrypoint = platform::canonical_path(joined);
        if (!resolved_entrypoint) {
            watcher.followed_link();  // what is missing may lie anywhere
            return fail(fmt::format("canonicalize component entrypoint {}: {}", joined.string(),
                                    resolved_entrypoint.error().message()));
        }
        const fs::path entrypoint = std::move(*resolved_entrypoint);
        if (entrypoint != lexical) watcher.followed_link();
        // Tested on the canonical path: a link that stays inside the component's directory is
        // accepted, one that leads out of it is refused.
        if (!platform::path_within(entrypoint, dir) || !fs::is_regular_file(entrypoint, ec))
            return fail(fmt::format("component entrypoint is outside component root or not a file: {}", entrypoint.string()));

        // The set lives across all components. ComponentManifest::parse has already refused a
        // route used twice within one manifest, so a clash here is between two components.
        for (const auto& action : manifest->actions)
            if (action.tool && !tool_routes.insert(*action.tool).second)
                return fail(fmt::format("duplicate installed component tool route: {}", *action.tool));

        // Directory names are unique and each equals its manifest's name, so this holds.
        auto registered = registry.register_component(*manifest);
        if (!registered) return fail(registered.error().message());
        // The registry was given a copy, so the manifest itself can be moved into the result.
        found.push_back(std::move(*manifest));
    }
    // Also reached when the root has entries but none of them is a directory with a manifest.
    if (found.empty()) return fail(fmt::format("no installed components discovered under {}", root.string()));
    return found;
}

}  // namespace quarvel::component_runtime
