#include "quarvel/core/identifiers.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarvel {

std::string IdentifierError::message() const {
    switch (kind_) {
        case Kind::Empty: return "identifier must not be empty";
        case Kind::TooLong: return fmt::format("identifier exceeds {} bytes", limit_);
        case Kind::ControlCharacter: return "identifier contains control characters";
    }
    return {};
}

std::string IdentifierError::debug() const {
    switch (kind_) {
        case Kind::Empty: return "Empty";
        case Kind::TooLong: return fmt::format("TooLong({})", limit_);
        case Kind::ControlCharacter: return "ControlCharacter";
    }
    return {};
}

Result<void, IdentifierError> validate_text(std::string_view text, std::size_t limit) {
    if (text.empty()) return fail(IdentifierError::empty());
    if (text.size() > limit) return fail(IdentifierError::too_long(limit));
    // Unicode category Cc: C0 controls, DEL, and C1 controls (U+0080..U+009F, encoded as
    // 0xC2 0x80..0x9F). 0xC2 is only ever a lead byte, so a byte scan is exact.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return fail(IdentifierError::control_character());
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return fail(IdentifierError::control_character());
        }
    }
    return {};
}

void abort_with(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quarvel
