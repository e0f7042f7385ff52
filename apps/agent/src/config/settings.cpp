#include "config/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "config/env.hpp"
#include "quarvel/platform/files.hpp"

namespace quarvel::agent {
namespace {

// The value of a text variable; unset or not valid UTF-8 gives nothing. Never trimmed.
std::optional<std::string> env_text(const char* name) {
    auto value = environment_bytes(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    return parse_unsigned_decimal(*value);
}

}  // namespace

Settings Settings::from_environment() {
    Settings settings;
    settings.state_dir = environment_bytes("QUARVEL_VAVU_AGENT_STATE_DIR");
    settings.agent_namespace = env_text("QUARVEL_VAVU_AGENT_NAMESPACE").value_or("");
    if (auto bind = env_text("QUARVEL_VAVU_LOCAL_AUTH_BIND")) settings.local_auth_bind = std::move(*bind);
    if (auto mode = env_text("QUARVEL_VAVU_SECURITY_MODE")) settings.security_mode = std::move(*mode);
    settings.component_root = environment_bytes("QUARVEL_VAVU_COMPONENT_ROOT");
    settings.max_inflight = env_unsigned("QUARVEL_VAVU_MAX_INFLIGHT");
    settings.process_concurrency = env_unsigned("QUARVEL_VAVU_PROCESS_CONCURRENCY");
    settings.adaptive_capacity = parse_boolean_setting(env_text("QUARVEL_VAVU_ADAPTIVE_CAPACITY"));
    settings.write_roots = env_text("QUARVEL_VAVU_WRITE_ROOTS");
    settings.blocked_commands = env_text("QUARVEL_VAVU_BLOCKED_COMMANDS");
    settings.write_fence = env_text("QUARVEL_VAVU_WRITE_FENCE");
    settings.hostname = env_text("HOSTNAME");
    settings.notify_socket = environment_bytes("NOTIFY_SOCKET");
    settings.watchdog_usec = env_text("WATCHDOG_USEC");
    settings.watchdog_pid = env_text("WATCHDOG_PID");
    settings.systemd_exec_pid = env_text("SYSTEMD_EXEC_PID");
    settings.journal_stream = env_text("JOURNAL_STREAM");
    return settings;
}

std::filesystem::path agent_state_dir(const Settings& settings) {
    return settings.state_dir ? std::filesystem::path(*settings.state_dir) : std::filesystem::path(default_state_dir);
}

std::filesystem::path component_root(const Settings& settings) {
    return settings.component_root ? std::filesystem::path(*settings.component_root)
                                   : std::filesystem::path(default_component_root);
}

Result<SecurityMode> security_mode(const Settings& settings) { return parse_security_mode(settings.security_mode); }

Result<bool> write_fence_enabled(const Settings& settings) {
    if (!settings.write_fence) return false;
    // A value that says neither is refused, not read as "off": whoever wrote it meant something.
    const auto value = to_ascii_lower(*settings.write_fence);
    if (value == "on") return true;
    if (value == "off") return false;
    return fail(fmt::format("invalid QUARVEL_VAVU_WRITE_FENCE \"{}\"; expected on or off", *settings.write_fence));
}

std::string effective_hostname(const Settings& settings, const std::filesystem::path& hostname_file) {
    if (settings.hostname) {
        auto trimmed = trim_white_space(*settings.hostname);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // The host name goes out as JSON text, so a file that is not UTF-8 is not used.
    if (auto content = platform::read_utf8_file(hostname_file, platform::small_file_limit)) {
        auto trimmed = trim_white_space(*content);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "unknown-host";
}

std::string effective_hostname(const Settings& settings) { return effective_hostname(settings, default_hostname_file); }

std::uint64_t resolve_hard_limit(std::optional<std::uint64_t> setting, std::uint64_t recommended) {
    return std::clamp<std::uint64_t>(setting.value_or(recommended), 1, max_hard_limit);
}

std::uint64_t resolve_process_concurrency(std::optional<std::uint64_t> setting, std::uint64_t recommended,
                                          std::uint64_t hard_limit) {
    return std::clamp<std::uint64_t>(setting.value_or(recommended), 1, std::max<std::uint64_t>(hard_limit, 1));
}

}  // namespace quarvel::agent
