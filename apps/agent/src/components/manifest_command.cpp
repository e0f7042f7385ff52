#include "components/manifest_command.hpp"

#include <fmt/format.h>

#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/event_line.hpp"

namespace quarvel::agent {

Status run_component_manifest_command(const std::string& manifest_path) {
    auto text = component_runtime::read_manifest_text(manifest_path);
    if (!text) return fail(fmt::format("read component manifest {}: {}", manifest_path, text.error().message()));
    auto manifest = component_runtime::ComponentManifest::parse(*text);
    if (!manifest)
        return fail(fmt::format("invalid component manifest {}: {}", manifest_path, manifest.error().message()));
    std::string output = fmt::format("{} {} {} {}\n", manifest->name, manifest->version,
                                     component_runtime::runtime_kind_display(manifest->runtime), manifest->entrypoint);
    for (const auto& capability : manifest->capabilities) output += fmt::format("  {}\n", capability);
    write_raw(EventStream::Stdout, output);
    return {};
}

}  // namespace quarvel::agent
