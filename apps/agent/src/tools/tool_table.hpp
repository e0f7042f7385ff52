// The built-in tool table: which capability each Gateway tool needs and which argument
// names the resource it touches. The kernel prices built-in tools by it and the
// `capabilities` command prints it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

struct ToolCapability {
    std::string_view tool;
    std::string_view capability;
    // The argument whose string value is the request's scope, when the tool has one.
    std::optional<std::string_view> scope_argument;

    bool operator==(const ToolCapability&) const = default;
};

// All 18 rows, in table order.
std::span<const ToolCapability> tool_table();

// Exact, case-sensitive lookup by tool name.
std::optional<ToolCapability> tool_capability(std::string_view tool);

// {"tool":..,"capability":..,"scope_argument":..} in that member order; the last member is
// left out when the row has no scope argument.
nlohmann::ordered_json tool_capability_json(const ToolCapability& row);

// The whole table as a JSON array, pretty-printed with two-space indentation (no final
// line feed). Fails with "encode capabilities: {error}".
Result<std::string> capabilities_json();

}  // namespace quarvel::agent
