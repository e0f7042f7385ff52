// The shared rules for setting values: text must be valid UTF-8, numbers and booleans follow
// one parse rule each, and the white-space trim and ASCII lower-casing those rules use.
// Reading the environment itself is Settings::from_environment's alone (settings.hpp), but
// for the proxy variables (proxy_environment.hpp); both read it through environment_bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::agent {

// The raw bytes of an environment variable; nothing when it is unset.
std::optional<std::string> environment_bytes(const char* name);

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
