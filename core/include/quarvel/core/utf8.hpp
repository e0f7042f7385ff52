// UTF-8 decoding for the places that must look at scalars rather than bytes: identifier
// validation, white-space checks, and error texts that may quote raw input bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::utf8 {

// Decodes the scalar that starts at `text[pos]` and moves `pos` past it. For an ill-formed
// sequence returns nullopt and moves `pos` past its maximal ill-formed part (at least one
// byte). `pos` must be below `text.size()`.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

bool is_valid(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters (ill-formed bytes are not space).
std::string_view trim(std::string_view text);
// `text` without trailing White_Space characters.
std::string_view trim_end(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD, so that it can be shown or sent
// as JSON text.
std::string lossy(std::string_view text);

}  // namespace quarvel::utf8
