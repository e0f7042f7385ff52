// The tool table: one row per tool the agent knows, holding every fact about the tool that
// the agent acts on (the capability the kernel prices it by, which guard it passes, the
// scheduler exclusion it needs, how long a component run of it may take and what the agent
// adds to its arguments). Every consumer reads the row, so adding a tool is one row here.
// The built-in part of it (the tools with a capability) is what the `capabilities` command prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// Which scheduler exclusion a tool needs: none, a process permit, the browser lane, a
// per-workspace or per-session lock, or the exclusive lane for anything unclassified.
enum class ResourceKind : std::uint8_t {
    ReadOnly = 0,
    Process = 1,
    Browser = 2,
    Workspace = 3,  // keyed
    Session = 4,    // keyed
    Exclusive = 5,
};

struct ToolRow {
    std::string_view tool;
    // The capability the kernel prices the tool by; none for a tool the agent only schedules
    // (the browser tools), which is not part of the built-in table.
    std::optional<std::string_view> capability;
    // The argument whose string value is the request's scope, when the tool has one.
    std::optional<std::string_view> scope_argument;
    // Its "command" argument is a command line, checked by the command guard.
    bool runs_command = false;
    // Its "path" argument is a write target, checked by the write-root fence.
    bool writes_path = false;
    ResourceKind resource = ResourceKind::Exclusive;
    // The argument whose text keys a Workspace or Session resource.
    std::optional<std::string_view> resource_key;
    // How long a component run of the tool may take, unless the timeout argument says otherwise.
    std::chrono::milliseconds ceiling{5000};
    std::optional<std::string_view> timeout_argument;
    // The argument the agent sets to the task id before a component sees the task.
    std::optional<std::string_view> task_key_argument;
};

// How long a component run of a tool without a row may take.
inline constexpr std::chrono::milliseconds kUnlistedToolCeiling{5000};

// Every row, the built-in table's first and in its order.
std::span<const ToolRow> tool_rows();
// Exact, case-sensitive lookup by tool name; nothing for an unknown tool.
const ToolRow* tool_row(std::string_view tool);

struct ToolCapability {
    std::string_view tool;
    std::string_view capability;
    // The argument whose string value is the request's scope, when the tool has one.
    std::optional<std::string_view> scope_argument;

    bool operator==(const ToolCapability&) const = default;
};

// The built-in table: the 18 rows with a capability, in table order.
std::span<const ToolCapability> tool_table();

// Exact, case-sensitive lookup by tool name in the built-in table.
std::optional<ToolCapability> tool_capability(std::string_view tool);

// {"tool":..,"capability":..,"scope_argument":..} in that member order; the last member is
// left out when the row has no scope argument.
nlohmann::ordered_json tool_capability_json(const ToolCapability& row);

// The whole table as a JSON array, pretty-printed with two-space indentation (no final
// line feed). Fails with "encode capabilities: {error}".
Result<std::string> capabilities_json();

}  // namespace quarvel::agent
