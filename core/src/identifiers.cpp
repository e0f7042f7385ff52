#include "quarvel/core/identifiers.hpp"

#include <cstdio>
#include <cstdlib>

#include "quarvel/core/utf8.hpp"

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
    // Unicode category Cc: C0 controls, DEL, and C1 controls U+0080..U+009F. Bytes that are
    // not UTF-8 are refused the same way: such a text could not be shown or sent as JSON.
    for (std::size_t pos = 0; pos < text.size();) {
        auto scalar = utf8::next_scalar(text, pos);
        if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F))
            return fail(IdentifierError::control_character());
    }
    return {};
}

void abort_with(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quarvel
