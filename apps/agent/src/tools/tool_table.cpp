#include "tools/tool_table.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;
using R = ResourceKind;

constexpr std::optional<std::string_view> none = std::nullopt;
constexpr bool command = true;  // runs_command
constexpr bool path = true;     // writes_path

// A tool whose run follows its "timeout_ms" argument, 7 s without one.
constexpr std::chrono::milliseconds timed = 7s;
constexpr std::optional<std::string_view> timeout = "timeout_ms";

// tool, capability, scope argument, runs a command, writes a path, resource, resource key,
// ceiling, timeout argument, argument the agent adds.
constexpr std::array rows{
    ToolRow{"agent.echo", "agent.echo", none, false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"fs.list", "fs.read", "path", false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"fs.read", "fs.read", "path", false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"fs.write", "fs.write", "path", false, path, R::Workspace, "path", 5s, none, none},
    ToolRow{"git.status", "git.read", "project", false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"git.diff", "git.read", "project", false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"git.stage", "git.write", "project", false, false, R::Workspace, "project", 30s, none, none},
    ToolRow{"git.commit", "git.write", "project", false, false, R::Workspace, "project", 120s, none, none},
    ToolRow{"git.push", "git.write", "project", false, false, R::Workspace, "project", 120s, none, none},
    // The process component keys the process by "_task_key", so a retried task finds its own.
    ToolRow{"process.exec", "process.execute", "cwd", command, false, R::Process, none, timed, timeout, "_task_key"},
    ToolRow{"process.start", "process.execute", "cwd", command, false, R::Process, none, 5s, none, none},
    ToolRow{"process.list", "process.execute", none, false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"process.logs", "process.execute", none, false, false, R::ReadOnly, none, 5s, none, none},
    ToolRow{"process.input", "process.execute", none, false, false, R::Exclusive, none, 5s, none, none},
    ToolRow{"process.wait", "process.execute", none, false, false, R::ReadOnly, none, timed, timeout, none},
    ToolRow{"process.stop", "process.execute", none, false, false, R::Process, none, 5s, none, none},
    ToolRow{"ssh.check", "remote.ssh", "target", false, false, R::Process, none, timed, timeout, none},
    ToolRow{"ssh.exec", "remote.ssh", "target", command, false, R::Process, none, timed, timeout, none},
    // Scheduled only: no built-in row prices them, so only a component could serve them.
    ToolRow{"browser.act", none, none, false, false, R::Browser, none, 5s, none, none},
    ToolRow{"browser.status", none, none, false, false, R::Browser, none, 5s, none, none},
    ToolRow{"browser.targets", none, none, false, false, R::Browser, none, 5s, none, none},
    ToolRow{"browser.snapshot", none, none, false, false, R::Browser, none, 5s, none, none},
    ToolRow{"browser.type", none, none, false, false, R::Session, "session_id", 5s, none, none},
    ToolRow{"browser.click", none, none, false, false, R::Session, "session_id", 5s, none, none},
    ToolRow{"browser.upload", none, none, false, false, R::Session, "session_id", 5s, none, none},
    ToolRow{"browser.navigate", none, none, false, false, R::Session, "session_id", 5s, none, none},
    ToolRow{"browser.download", none, none, false, false, R::Session, "session_id", 5s, none, none},
};

constexpr std::size_t builtin_count =
    static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const ToolRow& row) { return row.capability.has_value(); }));

constexpr std::array<ToolCapability, builtin_count> table = [] {
    std::array<ToolCapability, builtin_count> out{};
    std::size_t next = 0;
    for (const auto& row : rows)
        if (row.capability) out[next++] = ToolCapability{row.tool, *row.capability, row.scope_argument};
    return out;
}();

static_assert(builtin_count == 18, "the built-in table has 18 rows");

}  // namespace

std::span<const ToolRow> tool_rows() { return rows; }

const ToolRow* tool_row(std::string_view tool) {
    for (const auto& row : rows)
        if (row.tool == tool) return &row;
    return nullptr;
}

std::span<const ToolCapability> tool_table() { return table; }

std::optional<ToolCapability> tool_capability(std::string_view tool) {
    for (const auto& row : table)
        if (row.tool == tool) return row;
    return std::nullopt;
}

nlohmann::ordered_json tool_capability_json(const ToolCapability& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["tool"] = std::string(row.tool);
    object["capability"] = std::string(row.capability);
    if (row.scope_argument) object["scope_argument"] = std::string(*row.scope_argument);
    return object;
}

Result<std::string> capabilities_json() {
    try {
        nlohmann::ordered_json rows_json = nlohmann::ordered_json::array();
        for (const auto& row : table) rows_json.push_back(tool_capability_json(row));
        return rows_json.dump(2);
    } catch (const std::exception& e) {
        return fail(fmt::format("encode capabilities: {}", e.what()));
    }
}

}  // namespace quarvel::agent
