// The quarvel-gateway command line: `serve` and the operator commands, all on one database.
// Exit statuses: 0 success, 1 failure (one line on standard error), 2 usage error,
// 3 `task wait` ended before the task was final.
#pragma once

#include <string>
#include <vector>

namespace quarvel::gateway {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_wait_timeout = 3;

int run_command_line(const std::vector<std::string>& args);

}  // namespace quarvel::gateway
