#include "config/security_mode.hpp"

#include <fmt/format.h>

#include "config/env.hpp"

namespace quarvel::agent {

std::string_view security_mode_text(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::Trusted: return "trusted";
        case SecurityMode::Guarded: return "guarded";
        case SecurityMode::Locked: return "locked";
    }
    return "trusted";
}

Result<SecurityMode> parse_security_mode(std::string_view text) {
    auto lower = to_ascii_lower(text);
    if (lower == "trusted") return SecurityMode::Trusted;
    if (lower == "guarded") return SecurityMode::Guarded;
    if (lower == "locked") return SecurityMode::Locked;
    return fail(fmt::format("invalid security mode {}; expected trusted, guarded, or locked", lower));
}

}  // namespace quarvel::agent
