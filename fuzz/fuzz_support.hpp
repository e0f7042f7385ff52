// What the fuzz targets share: the input as text, a selector byte that picks one of several
// decoders, and a property check that ends the run (so libFuzzer keeps the input) when a
// decoder's promise is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quarvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks one of `choices` decoders ('0' is the first, so seed files stay readable);
// the rest is the decoder's input.
struct Selected {
    std::size_t choice;
    std::string_view rest;
};

inline bool select(std::string_view input, std::size_t choices, Selected& out) {
    if (input.empty()) return false;
    out.choice = static_cast<unsigned char>(input[0] - '0') % choices;
    out.rest = input.substr(1);
    return true;
}

// A broken property: say which, then abort so the input is saved as a crash.
[[noreturn]] inline void property_failed(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) property_failed(what, detail);
}

}  // namespace quarvel::fuzz
