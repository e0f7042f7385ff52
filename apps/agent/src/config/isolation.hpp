// The isolation check that guards `enroll` and `run`: this agent may only use its own state
// directory, the fixed loopback console address and the dedicated HTTPS Gateway origin.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The dedicated HTTPS Gateway origin compiled into this build, e.g. "https://vavu.quarvel.example/".
std::string_view dedicated_gateway_origin();

namespace vavu_isolation {

inline constexpr std::string_view required_namespace = "quarvel-next-staging";
inline constexpr std::string_view required_bind = "127.0.0.1:28789";

// Applies the rules in their fixed order and returns the first failing rule's message.
// Pure: reads nothing but its arguments (and the compiled-in origin).
Status validate(std::string_view gateway_url, std::string_view agent_namespace, std::string_view state_dir,
                std::string_view bind);

}  // namespace vavu_isolation

// ensure_vavu_agent_isolation(gateway_url, settings) is declared with the settings.

}  // namespace quarvel::agent
