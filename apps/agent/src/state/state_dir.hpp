// Where the agent keeps what must survive a restart, how that directory is prepared, and the
// wall clock in the unit every stored time uses.
#pragma once

#include <cstdint>
#include <filesystem>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

inline constexpr const char* device_key_file_name = "device.key";
inline constexpr const char* enrollment_file_name = "enrollment.json";

// QUARVEL_VAVU_AGENT_STATE_DIR, or "state/quarvel-next-agent" relative to the working directory.
std::filesystem::path agent_state_dir();

// Creates the directory and its missing parents ("create Agent state: {error}") and sets the
// directory itself to 0700 ("secure Agent state: {error}"). Done before any file is touched.
Status prepare_agent_state_dir(const std::filesystem::path& dir);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch, saturating on overflow.
std::uint64_t now_millis();

}  // namespace quarvel::agent
