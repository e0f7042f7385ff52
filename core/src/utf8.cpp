/*
 * Decodes UTF-8 one scalar at a time and builds validation, trimming and repair on that single
 * decoder. Each caller loops with a position that the decoder moves forward by at least one byte,
 * even on bad input, so the loops end.
 */
#include "quarvel/core/utf8.hpp"

#include <utility>

namespace quarvel::utf8 {

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte_at(pos++);
    if (lead < 0x80) return lead;

    // The well-formed sequences: the second byte's range narrows after E0, ED, F0 and F4 so
    // that overlong forms, surrogates and values above U+10FFFF are refused.
    std::size_t continuation;
    char32_t scalar;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; only that one
        // byte is consumed.
        return std::nullopt;
    }
    for (std::size_t k = 0; k < continuation; ++k) {
        if (pos >= text.size()) return std::nullopt;
        unsigned char next = byte_at(pos);
        // The offending byte is not consumed, so it is decoded afresh: in E2 82 41 the first two
        // bytes fail together and 41 is then read as "A".
        if (next < low || next > high) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6) | (next & 0x3F);
        ++pos;
        // The narrowed range applies to the second byte only.
        low = 0x80;
        high = 0xBF;
    }
    return scalar;
}

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (!next_scalar(text, pos)) return false;
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// The byte range [first, last) from the first to the end of the last non-space character.
std::pair<std::size_t, std::size_t> content_range(std::string_view text) {
    // With no content these values remain, so trim sees first >= last and trim_end keeps zero
    // bytes. For "  a b " the result is {2, 5}.
    std::size_t first = text.size(), last = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        auto scalar = next_scalar(text, pos);
        if (!scalar || !is_white_space(*scalar)) {
            if (first == text.size()) first = start;
            last = pos;
        }
    }
    return {first, last};
}

}  // namespace

std::string_view trim(std::string_view text) {
    auto [first, last] = content_range(text);
    return first >= last ? std::string_view{} : text.substr(first, last - first);
}

std::string_view trim_end(std::string_view text) { return text.substr(0, content_range(text).second); }

std::string lossy(std::string_view text) {
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        if (next_scalar(text, pos))
            out.append(text.substr(start, pos - start));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

}  // namespace quarvel::utf8
