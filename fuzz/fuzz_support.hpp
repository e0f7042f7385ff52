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

// One of several readers of the input: the first byte picks it ('0' the first, so that seed
// files stay readable) and the rest is what it reads.
using Reader = void (*)(std::string_view);

template <std::size_t N>
void dispatch(const Reader (&readers)[N], const std::uint8_t* data, std::size_t size) {
    const std::string_view input = as_text(data, size);
    if (input.empty()) return;
    readers[static_cast<unsigned char>(input[0] - '0') % N](input.substr(1));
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
