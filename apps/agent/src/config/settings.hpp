// The agent's settings: every environment variable it uses, read once by the dispatcher into
// one snapshot that is passed down to whatever needs a value, and the rules that turn the raw
// values into the paths, modes and names the areas work with. Nothing else reads the
// environment but ProxyEnvironment (proxy_environment.hpp), which snapshots the proxy
// variables for the HTTP client; changing it in a running process changes nothing already read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/security_mode.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

inline constexpr std::string_view default_local_auth_bind = "127.0.0.1:28789";
inline constexpr std::string_view default_state_dir = "state/quarvel-next-agent";
inline constexpr std::string_view default_component_root = "components-installed";
inline constexpr const char* default_hostname_file = "/etc/hostname";

// Text values must be UTF-8; a variable that is set but is not counts as unset. OS-string
// values are the raw bytes, used as paths. Nothing is trimmed or parsed beyond what is noted.
struct Settings {
    std::optional<std::string> state_dir;                     // QUARVEL_VAVU_AGENT_STATE_DIR, raw bytes
    std::string agent_namespace;                              // QUARVEL_VAVU_AGENT_NAMESPACE (text), "" when unset
    std::string local_auth_bind = std::string(default_local_auth_bind);  // QUARVEL_VAVU_LOCAL_AUTH_BIND (text)
    std::string security_mode = "trusted";                    // QUARVEL_VAVU_SECURITY_MODE (text), unparsed
    std::optional<std::string> component_root;                // QUARVEL_VAVU_COMPONENT_ROOT, raw bytes
    std::optional<std::uint64_t> max_inflight;                // QUARVEL_VAVU_MAX_INFLIGHT, unsigned decimal rule
    std::optional<std::uint64_t> process_concurrency;         // QUARVEL_VAVU_PROCESS_CONCURRENCY, the same rule
    bool adaptive_capacity = true;                            // QUARVEL_VAVU_ADAPTIVE_CAPACITY, boolean rule
    std::optional<std::string> write_roots;                   // QUARVEL_VAVU_WRITE_ROOTS (text)
    std::optional<std::string> blocked_commands;              // QUARVEL_VAVU_BLOCKED_COMMANDS (text)
    std::optional<std::string> write_fence;                   // QUARVEL_VAVU_WRITE_FENCE (text), unparsed
    std::optional<std::string> hostname;                      // HOSTNAME (text), untrimmed
    std::optional<std::string> notify_socket;                 // NOTIFY_SOCKET, raw bytes
    std::optional<std::string> watchdog_usec;                 // WATCHDOG_USEC (text), unparsed
    std::optional<std::string> watchdog_pid;                  // WATCHDOG_PID (text), unparsed
    std::optional<std::string> systemd_exec_pid;              // SYSTEMD_EXEC_PID (text), unparsed
    std::optional<std::string> journal_stream;                // JOURNAL_STREAM (text), unparsed

    // The only reader of the environment.
    static Settings from_environment();
};

// The configured state directory, or "state/quarvel-next-agent" relative to the working
// directory. (The isolation check refuses `enroll` and `run` without a configured one.)
std::filesystem::path agent_state_dir(const Settings& settings);

// The configured component root as given (an empty value counts as set), or
// "components-installed" relative to the working directory. Not canonicalized.
std::filesystem::path component_root(const Settings& settings);

// The security mode setting parsed by parse_security_mode ("trusted" when unset).
Result<SecurityMode> security_mode(const Settings& settings);

// Whether component processes run inside the kernel write fence: "on" or "off" in any case,
// off when unset; any other value is an error.
Result<bool> write_fence_enabled(const Settings& settings);

// HOSTNAME trimmed when not blank, else the trimmed content of /etc/hostname when it is
// readable, UTF-8 and not blank, else "unknown-host". Never fails.
std::string effective_hostname(const Settings& settings);
// The same rule with the hostname file given (tests point it elsewhere).
std::string effective_hostname(const Settings& settings, const std::filesystem::path& hostname_file);

// The isolation check that guards `enroll` and `run` (isolation.hpp): an unset state
// directory is refused before any other rule, then vavu_isolation::validate applies to the
// gateway URL, the namespace, the state directory and the bind address.
Status ensure_vavu_agent_isolation(std::string_view gateway_url, const Settings& settings);

inline constexpr std::uint64_t max_hard_limit = 64;

// The admission hard limit: the setting, or `recommended` when it has none, clamped to 1..64.
std::uint64_t resolve_hard_limit(std::optional<std::uint64_t> setting, std::uint64_t recommended);
// Process concurrency: the setting, or `recommended` when it has none, clamped to 1..hard_limit.
std::uint64_t resolve_process_concurrency(std::optional<std::uint64_t> setting, std::uint64_t recommended,
                                          std::uint64_t hard_limit);

}  // namespace quarvel::agent
