// What installed components contribute to the device hello: their capabilities and the
// tool routes of their actions, with the built-in "agent.echo" added last.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

struct HelloCapabilities {
    std::set<Capability> capabilities;               // byte order, no duplicates
    std::map<std::string, Capability> tool_routes;   // tool name -> guarding capability
};

// Discovery under `component_root`; any discovery or identifier failure is the error text.
Result<HelloCapabilities> hello_capabilities(const std::filesystem::path& component_root);

}  // namespace quarvel::agent
