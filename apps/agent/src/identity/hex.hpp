// Hexadecimal text for keys and signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::agent {

// Lower-case, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case; nothing when the length is odd or a character is not a hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace quarvel::agent
