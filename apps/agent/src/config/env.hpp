// Reading environment variables with the agent's shared rules: text variables must be valid
// UTF-8 (otherwise they count as unset), OS-string variables are raw bytes, numbers and
// booleans follow one parse rule each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::agent {

// The value of a text variable; unset or not valid UTF-8 gives nothing. Never trimmed.
std::optional<std::string> env_text(const char* name);
// The raw bytes of a variable, as used for paths.
std::optional<std::string> env_os_string(const char* name);

bool is_valid_utf8(std::string_view text);

// Unicode white space removed from both ends.
std::string_view trim_white_space(std::string_view text);
// A-Z lowered, every other byte unchanged.
std::string to_ascii_lower(std::string_view text);

// An optional leading "+" then one or more ASCII digits and nothing else, fitting `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX);

// Unset is true; otherwise trimmed and lower-cased: "" is true, "0", "no", "off", "false" are
// false, anything else is true.
bool parse_boolean_setting(const std::optional<std::string>& value);

}  // namespace quarvel::agent
