// The enrollment record "enrollment.json": who the Gateway says this device is, and where.
// Its presence alone decides whether the device is enrolled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarvel/core/result.hpp"

namespace quarvel::agent {

struct EnrollmentState {
    std::string device_id;
    std::string credential_id;
    std::string gateway;        // without trailing "/"
    std::string agent_version;  // of the agent that last wrote the record

    // Fields in this order; stored pretty-printed with two-space indentation.
    nlohmann::ordered_json to_json() const;
    // All four fields required, others ignored, duplicates rejected by the strict reader.
    static Result<EnrollmentState> from_json(const nlohmann::json& value);

    bool operator==(const EnrollmentState&) const = default;
};

// The URL text with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

// The temporary name a state file is written under: its extension replaced by "json.vavu".
std::filesystem::path state_temporary_path(const std::filesystem::path& target);

// Writes the record durably and atomically (texts "create/encode/persist/activate/secure
// enrollment state: {error}"), then flushes the directory so the rename itself is durable
// ("sync durable Agent journal directory {path}: {error}").
Status store_state(const std::filesystem::path& path, const EnrollmentState& state);

// Nothing when the file does not exist; errors "read enrollment state: {error}" and
// "decode enrollment state: {error}". A corrupt file is an error, never "not enrolled".
Result<std::optional<EnrollmentState>> load_enrollment(const std::filesystem::path& path);

// Brings a loaded record up to date for this run: the run's Gateway URL without trailing
// "/" and this build's version. Returns whether anything changed (the caller then stores it).
bool refresh_runtime_enrollment(EnrollmentState& state, std::string_view gateway_url);

}  // namespace quarvel::agent
