// The fixed argument grammar of quarvel-agent: which command a list of arguments names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

inline constexpr std::string_view usage_text =
    "Quarvel Agent\n"
    "\n"
    "  quarvel-agent --version\n"
    "  quarvel-agent capabilities\n"
    "  quarvel-agent enroll --gateway URL --token TOKEN\n"
    "  quarvel-agent run --gateway URL [--token TOKEN] [--once]\n"
    "  quarvel-agent component-manifest <component.json>\n";

struct VersionCommand {
    bool operator==(const VersionCommand&) const = default;
};
struct CapabilitiesCommand {
    bool operator==(const CapabilitiesCommand&) const = default;
};
struct ComponentManifestCommand {
    std::string manifest_path;
    bool operator==(const ComponentManifestCommand&) const = default;
};
struct EnrollCommand {
    std::string gateway_url;
    std::string token;
    bool operator==(const EnrollCommand&) const = default;
};
struct RunCommand {
    std::string gateway_url;
    std::optional<std::string> token;
    bool once = false;
    bool operator==(const RunCommand&) const = default;
};

using Command = std::variant<VersionCommand, CapabilitiesCommand, ComponentManifestCommand, EnrollCommand, RunCommand>;

struct CommandLineError {
    // A usage error shows the usage text before its message.
    bool show_usage = false;
    std::string message;
    bool operator==(const CommandLineError&) const = default;
};

// `args` excludes the program name.
Result<Command, CommandLineError> parse_command_line(const std::vector<std::string>& args);

}  // namespace quarvel::agent
