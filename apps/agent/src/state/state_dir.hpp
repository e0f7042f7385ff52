// Where the agent keeps what must survive a restart, how that directory is prepared, and the
// wall clock in the unit every stored time uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "quarvel/core/result.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::agent {

inline constexpr const char* device_key_file_name = "device.key";
inline constexpr const char* enrollment_file_name = "enrollment.json";

// State files are small records; one that is larger is corrupt or not ours, and is refused
// without being read whole.
inline constexpr std::size_t max_state_file_size = platform::small_file_limit;

// Where the directory is: agent_state_dir(const Settings&) in config/settings.hpp.

// Creates the directory and its missing parents ("create Agent state: {error}") and sets the
// directory itself to 0700 ("secure Agent state: {error}"). Done before any file is touched.
Status prepare_agent_state_dir(const std::filesystem::path& dir);

}  // namespace quarvel::agent
