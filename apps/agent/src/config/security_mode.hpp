// The local security mode: how much the agent lets run without a person's decision.
#pragma once

#include <string>
#include <string_view>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

enum class SecurityMode { Trusted, Guarded, Locked };

// "trusted", "guarded", "locked"
std::string_view security_mode_text(SecurityMode mode);

// ASCII-lower-cases the whole text (no trimming), then names one of the three modes.
Result<SecurityMode> parse_security_mode(std::string_view text);

}  // namespace quarvel::agent
