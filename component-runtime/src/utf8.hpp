// UTF-8 well-formedness, for texts that the runtime reads from files and pipes.
#pragma once

#include <string_view>

namespace quarvel::component_runtime::detail {

bool is_valid_utf8(std::string_view text);

// The text of the error a reader reports for bytes that are not UTF-8.
inline constexpr std::string_view invalid_utf8_message = "stream did not contain valid UTF-8";

}  // namespace quarvel::component_runtime::detail
