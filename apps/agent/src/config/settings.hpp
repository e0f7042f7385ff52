// Settings read from the environment on demand: the console bind address, the host name the
// agent reports, and the raw capacity settings that the scheduler turns into limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::agent {

inline constexpr std::string_view default_local_auth_bind = "127.0.0.1:28789";

// QUARVEL_VAVU_LOCAL_AUTH_BIND, or "127.0.0.1:28789".
std::string local_auth_bind();

// HOSTNAME trimmed when not blank, else the trimmed content of /etc/hostname when not blank,
// else "unknown-host". Never fails.
std::string effective_hostname();
// The same rule with the hostname file given (tests point it elsewhere).
std::string effective_hostname_from(const char* hostname_file);

// QUARVEL_VAVU_MAX_INFLIGHT as an unsigned decimal; nothing when unset or not a valid number.
std::optional<std::uint64_t> max_inflight_setting();
// QUARVEL_VAVU_PROCESS_CONCURRENCY, by the same rule.
std::optional<std::uint64_t> process_concurrency_setting();
// QUARVEL_VAVU_ADAPTIVE_CAPACITY by the boolean rule (unset is true).
bool adaptive_capacity_setting();

inline constexpr std::uint64_t max_hard_limit = 64;

// The admission hard limit: the setting, or `recommended` when it has none, clamped to 1..64.
std::uint64_t resolve_hard_limit(std::optional<std::uint64_t> setting, std::uint64_t recommended);
// Process concurrency: the setting, or `recommended` when it has none, clamped to 1..hard_limit.
std::uint64_t resolve_process_concurrency(std::optional<std::uint64_t> setting, std::uint64_t recommended,
                                          std::uint64_t hard_limit);

}  // namespace quarvel::agent
