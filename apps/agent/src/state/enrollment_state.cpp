#include "state/enrollment_state.hpp"

#include <fmt/format.h>

#include "quarvel/build_info/build_info.hpp"
#include "quarvel/platform/durable.hpp"
#include "quarvel/platform/files.hpp"
#include "quarvel/protocol/json.hpp"
#include "state/state_dir.hpp"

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
    // The directory is flushed too: until it is, the rename may not survive a power loss, and a
    // device whose record vanished would have to enroll again.
    platform::DurableFile file{path, state_temporary_path(path), "enrollment state", platform::CreateMode::Truncate};
    auto written = platform::write_durable_file(file, [&]() -> Result<std::string> {
        try {
            return state.to_json().dump(2);
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string(e.what()));
        }
    });
    if (!written) return fail(std::move(written).error().message);
    return {};
}

Result<std::optional<EnrollmentState>> load_enrollment(const std::filesystem::path& path) {
    auto read = platform::read_utf8_file(path, max_state_file_size);
    if (!read) {
        if (read.error().not_found()) return std::optional<EnrollmentState>{};
        return fail(fmt::format("read enrollment state: {}", read.error().message()));
    }
    auto decoded = json::decode<EnrollmentState>(*read);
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
