#include "config/settings.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "config/env.hpp"

namespace quarvel::agent {
namespace {

std::optional<std::uint64_t> unsigned_setting(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    return parse_unsigned_decimal(*value);
}

}  // namespace

std::string local_auth_bind() {
    return env_text("QUARVEL_VAVU_LOCAL_AUTH_BIND").value_or(std::string(default_local_auth_bind));
}

std::string effective_hostname_from(const char* hostname_file) {
    if (auto host = env_text("HOSTNAME")) {
        auto trimmed = trim_white_space(*host);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::ifstream file(hostname_file, std::ios::binary);
    if (file) {
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The host name goes out as JSON text, so bytes that are not UTF-8 are not used.
        auto trimmed = trim_white_space(content);
        if (!file.bad() && !trimmed.empty() && is_valid_utf8(trimmed)) return std::string(trimmed);
    }
    return "unknown-host";
}

std::string effective_hostname() { return effective_hostname_from("/etc/hostname"); }

std::optional<std::uint64_t> max_inflight_setting() { return unsigned_setting("QUARVEL_VAVU_MAX_INFLIGHT"); }

std::optional<std::uint64_t> process_concurrency_setting() {
    return unsigned_setting("QUARVEL_VAVU_PROCESS_CONCURRENCY");
}

bool adaptive_capacity_setting() { return parse_boolean_setting(env_text("QUARVEL_VAVU_ADAPTIVE_CAPACITY")); }

std::uint64_t resolve_hard_limit(std::optional<std::uint64_t> setting, std::uint64_t recommended) {
    return std::clamp<std::uint64_t>(setting.value_or(recommended), 1, max_hard_limit);
}

std::uint64_t resolve_process_concurrency(std::optional<std::uint64_t> setting, std::uint64_t recommended,
                                          std::uint64_t hard_limit) {
    return std::clamp<std::uint64_t>(setting.value_or(recommended), 1, std::max<std::uint64_t>(hard_limit, 1));
}

}  // namespace quarvel::agent
