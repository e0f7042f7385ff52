// The component manifest parser and its rules. Besides not crashing: an accepted manifest
// holds no byte that `component-manifest` could print as a control (C0, DEL, or C1 as UTF-8),
// passes its own validation again, and finds each of its actions by name.
#include <string_view>

#include "fuzz_support.hpp"
#include "quarvel/component_runtime/manifest.hpp"

namespace {

using namespace quarvel;

// Checked on the bytes, independently of the manifest's own UTF-8 decoding.
bool printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = component_runtime::ComponentManifest::parse(fuzz::as_text(data, size));
    if (!manifest) return 0;
    fuzz::require(bool(manifest->validate()), "an accepted manifest validates again");
    for (std::string_view field : {std::string_view(manifest->name), std::string_view(manifest->version),
                                   std::string_view(manifest->entrypoint)})
        fuzz::require(printable(field), "printed manifest fields hold no control character", field);
    for (const auto& capability : manifest->capabilities)
        fuzz::require(printable(capability), "printed capabilities hold no control character", capability);
    for (const auto& action : manifest->actions)
        fuzz::require(manifest->action(action.name) == &action, "each action is found by its unique name", action.name);
    return 0;
}
