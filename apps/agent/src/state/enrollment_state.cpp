#include "state/enrollment_state.hpp"

#include <fmt/format.h>

#include "config/env.hpp"
#include "quarvel/build_info/build_info.hpp"
#include "quarvel/protocol/json.hpp"
#include "state/platform_fs.hpp"

namespace quarvel::agent {

nlohmann::ordered_json EnrollmentState::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["device_id"] = device_id;
    j["credential_id"] = credential_id;
    j["gateway"] = gateway;
    j["agent_version"] = agent_version;
    return j;
}

Result<EnrollmentState> EnrollmentState::from_json(const nlohmann::json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct EnrollmentState"));
    QUARVEL_TRY(device_id, reader.required_string("device_id"));
    QUARVEL_TRY(credential_id, reader.required_string("credential_id"));
    QUARVEL_TRY(gateway, reader.required_string("gateway"));
    QUARVEL_TRY(agent_version, reader.required_string("agent_version"));
    return EnrollmentState{std::move(device_id), std::move(credential_id), std::move(gateway),
                           std::move(agent_version)};
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::filesystem::path state_temporary_path(const std::filesystem::path& target) {
    auto temporary = target;
    temporary.replace_extension(".json.vavu");
    return temporary;
}

Status store_state(const std::filesystem::path& path, const EnrollmentState& state) {
    platform_fs::DurableFile file{path, state_temporary_path(path), "enrollment state",
                                  platform_fs::CreateMode::Truncate};
    auto written = platform_fs::write_durable_file(file, [&]() -> Result<std::string> {
        try {
            return state.to_json().dump(2);
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string(e.what()));
        }
    });
    if (!written) return written;
    // Until the directory is flushed the rename may not survive a power loss, and a device
    // whose record (or freshly created key beside it) vanished would have to enroll again.
    auto directory = path.parent_path();
    return platform_fs::sync_directory(directory.empty() ? std::filesystem::path(".") : directory);
}

Result<std::optional<EnrollmentState>> load_enrollment(const std::filesystem::path& path) {
    auto read = platform_fs::read_file(path);
    if (!read) {
        if (read.error() == std::errc::no_such_file_or_directory) return std::optional<EnrollmentState>{};
        return fail(fmt::format("read enrollment state: {}", platform_fs::os_error_text(read.error())));
    }
    const std::string& text = *read;
    if (!is_valid_utf8(text)) return fail("read enrollment state: stream did not contain valid UTF-8");
    auto decoded = json::decode<EnrollmentState>(text);
    if (!decoded) return fail(fmt::format("decode enrollment state: {}", decoded.error()));
    return std::optional<EnrollmentState>{std::move(*decoded)};
}

bool refresh_runtime_enrollment(EnrollmentState& state, std::string_view gateway_url) {
    bool changed = false;
    auto gateway = trim_trailing_slashes(gateway_url);
    if (state.gateway != gateway) {
        state.gateway = std::move(gateway);
        changed = true;
    }
    if (state.agent_version != build_info::version) {
        state.agent_version = std::string(build_info::version);
        changed = true;
    }
    return changed;
}

}  // namespace quarvel::agent
