// What a component learns from the agent that started it: it inherits the agent's whole
// environment, and its parent process is the agent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::component_sdk {

// The value of an inherited environment variable.
std::optional<std::string> environment_variable(std::string_view name);

// The agent's state directory as the agent resolves it: QUARVEL_VAVU_AGENT_STATE_DIR, else the
// agent's default, a relative one taken against the agent's working directory.
std::filesystem::path agent_state_dir();

// A private directory for one component's own runtime state, "<state dir>/components/<name>",
// created with mode 0700 when missing. Throws std::filesystem::filesystem_error when it cannot be.
std::filesystem::path component_state_dir(std::string_view component);

}  // namespace quarvel::component_sdk
