#include "tools/tool_table.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

namespace quarvel::agent {
namespace {

constexpr std::optional<std::string_view> none = std::nullopt;

constexpr std::array<ToolCapability, 18> table{{
    {"agent.echo", "agent.echo", none},
    {"fs.list", "fs.read", "path"},
    {"fs.read", "fs.read", "path"},
    {"fs.write", "fs.write", "path"},
    {"git.status", "git.read", "project"},
    {"git.diff", "git.read", "project"},
    {"git.stage", "git.write", "project"},
    {"git.commit", "git.write", "project"},
    {"git.push", "git.write", "project"},
    {"process.exec", "process.execute", "cwd"},
    {"process.start", "process.execute", "cwd"},
    {"process.list", "process.execute", none},
    {"process.logs", "process.execute", none},
    {"process.input", "process.execute", none},
    {"process.wait", "process.execute", none},
    {"process.stop", "process.execute", none},
    {"ssh.check", "remote.ssh", "target"},
    {"ssh.exec", "remote.ssh", "target"},
}};

}  // namespace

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
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : table) rows.push_back(tool_capability_json(row));
        return rows.dump(2);
    } catch (const std::exception& e) {
        return fail(fmt::format("encode capabilities: {}", e.what()));
    }
}

}  // namespace quarvel::agent
