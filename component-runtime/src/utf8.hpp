// UTF-8 well-formedness, for texts that the runtime reads from files and pipes.
#pragma once

#include <string_view>

#include "quarvel/core/utf8.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::component_runtime::detail {

inline bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

// The text of the error a reader reports for bytes that are not UTF-8.
inline constexpr std::string_view invalid_utf8_message = platform::invalid_utf8_message;

}  // namespace quarvel::component_runtime::detail
