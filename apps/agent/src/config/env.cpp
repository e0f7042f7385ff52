#include "config/env.hpp"

#include <cstdlib>

#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {

std::optional<std::string> environment_bytes(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view trim_white_space(std::string_view text) { return utf8::trim(text); }

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

bool parse_boolean_setting(const std::optional<std::string>& value) {
    if (!value) return true;
    auto lower = to_ascii_lower(trim_white_space(*value));
    return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

}  // namespace quarvel::agent
