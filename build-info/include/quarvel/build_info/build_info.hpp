// What this build calls itself: product name, version and source revision.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::build_info {

inline constexpr std::string_view product_name = "Quarvel";
inline constexpr std::string_view version = "3.1.37";
inline constexpr std::string_view build_id = "38487912119a";
inline constexpr std::string_view agent_component_name = "Vavu Agent";

// "Quarvel {component} 3.1.37 (38487912119a)"
std::string version_line(std::string_view component);

}  // namespace quarvel::build_info
