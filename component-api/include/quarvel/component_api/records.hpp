// The messages exchanged with a component program over its standard input and output:
// one compact JSON object per line, each wrapped in an envelope carrying the API version
// and the request id. Every record converts to and from JSON, compares, copies and prints
// a debug form. Readers ignore fields they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/core/result.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::component_api {

using json::Json;
using OrderedJson = nlohmann::ordered_json;

// ---- version ----

struct ComponentApiVersion {
    std::uint16_t major = 1;
    std::uint16_t minor = 0;

    // The only version this agent speaks or accepts: 1.0.
    static constexpr ComponentApiVersion current() { return ComponentApiVersion{1, 0}; }

    OrderedJson to_json() const;  // {"major":1,"minor":0}
    static Result<ComponentApiVersion> from_json(const Json& value);
    bool operator==(const ComponentApiVersion&) const = default;
};

class ComponentApiVersionError {
public:
    enum class Kind { UnsupportedMajor, UnsupportedMinor };

    static ComponentApiVersionError unsupported_major(std::uint16_t major) { return {Kind::UnsupportedMajor, major}; }
    static ComponentApiVersionError unsupported_minor(std::uint16_t minor) { return {Kind::UnsupportedMinor, minor}; }

    Kind kind() const { return kind_; }
    std::uint16_t value() const { return value_; }  // the refused major or minor number
    // "unsupported component API major version {major}" / "... minor version {minor}"
    std::string message() const;
    bool operator==(const ComponentApiVersionError&) const = default;

private:
    ComponentApiVersionError(Kind kind, std::uint16_t value) : kind_(kind), value_(value) {}
    Kind kind_;
    std::uint16_t value_;
};

// Major first, then minor: only exactly 1.0 passes.
Result<void, ComponentApiVersionError> check_api_version(const ComponentApiVersion& version);

// ---- records carried by responses ----

struct ComponentDescriptor {
    std::string name;
    std::string version;
    std::vector<std::string> capabilities;

    OrderedJson to_json() const;
    static Result<ComponentDescriptor> from_json(const Json& value);
    bool operator==(const ComponentDescriptor&) const = default;
};

enum class ComponentHealth { Healthy, Degraded, Unhealthy };
std::string_view component_health_text(ComponentHealth health);     // "healthy", ...
std::string_view component_health_display(ComponentHealth health);  // "Healthy", ...
Result<ComponentHealth> component_health_from_json(const Json& value);

struct ComponentError {
    std::string code;
    std::string message;
    bool retryable = false;

    OrderedJson to_json() const;
    static Result<ComponentError> from_json(const Json& value);
    bool operator==(const ComponentError&) const = default;
};

// ---- requests (agent to component), tagged by "method" ----

struct ComponentRequest {
    struct Initialize {
        bool operator==(const Initialize&) const = default;
    };
    struct Describe {
        bool operator==(const Describe&) const = default;
    };
    struct Execute {
        std::string action;
        Json arguments;
        bool operator==(const Execute& other) const;  // arguments compared with json::strict_equal
    };
    struct Health {
        bool operator==(const Health&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };
    using Variant = std::variant<Initialize, Describe, Execute, Health, Shutdown>;

    Variant value;

    static ComponentRequest execute(std::string action, Json arguments) {
        return ComponentRequest{Execute{std::move(action), std::move(arguments)}};
    }
    // "initialize", "describe", "execute", "health", "shutdown"
    std::string_view method() const;
    const Execute* as_execute() const { return std::get_if<Execute>(&value); }

    // Keys in the order method, action, arguments.
    OrderedJson to_json() const;
    static Result<ComponentRequest> from_json(const Json& value);
    bool operator==(const ComponentRequest&) const = default;
};

// ---- responses (component to agent), tagged by "status" ----

struct ComponentResponse {
    struct Initialized {
        ComponentDescriptor descriptor;
        bool operator==(const Initialized&) const = default;
    };
    struct Description {
        ComponentDescriptor descriptor;
        bool operator==(const Description&) const = default;
    };
    struct Executed {
        Json result;
        bool operator==(const Executed& other) const;  // result compared with json::strict_equal
    };
    struct Healthy {
        ComponentHealth state = ComponentHealth::Healthy;
        bool operator==(const Healthy&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };
    struct Error {
        ComponentError error;
        bool operator==(const Error&) const = default;
    };
    using Variant = std::variant<Initialized, Description, Executed, Healthy, Shutdown, Error>;

    Variant value;

    static ComponentResponse executed(Json result) { return ComponentResponse{Executed{std::move(result)}}; }
    static ComponentResponse error(ComponentError error) { return ComponentResponse{Error{std::move(error)}}; }

    // "initialized", "description", "executed", "healthy", "shutdown", "error"
    std::string_view status() const;
    // The display name of the variant: "Initialized", ..., "Error".
    std::string_view variant_name() const;
    const Executed* as_executed() const { return std::get_if<Executed>(&value); }
    const Error* as_error() const { return std::get_if<Error>(&value); }

    OrderedJson to_json() const;
    static Result<ComponentResponse> from_json(const Json& value);
    bool operator==(const ComponentResponse&) const = default;
};

// ---- the envelope ----

template <class Payload>
struct ComponentEnvelope {
    ComponentApiVersion api_version = ComponentApiVersion::current();
    std::string request_id;
    Payload payload;

    // Keys in the order api_version, request_id, payload.
    OrderedJson to_json() const {
        OrderedJson j = OrderedJson::object();
        j["api_version"] = api_version.to_json();
        j["request_id"] = request_id;
        j["payload"] = payload.to_json();
        return j;
    }
    // Reads the fields only; the version rule is the codec's job.
    static Result<ComponentEnvelope> from_json(const Json& value);
    bool operator==(const ComponentEnvelope&) const = default;
};

using RequestEnvelope = ComponentEnvelope<ComponentRequest>;
using ResponseEnvelope = ComponentEnvelope<ComponentResponse>;

// Reads the envelope fields shared by requests and responses.
Result<RequestEnvelope> request_envelope_from_json(const Json& value);
Result<ResponseEnvelope> response_envelope_from_json(const Json& value);

template <>
inline Result<RequestEnvelope> RequestEnvelope::from_json(const Json& value) {
    return request_envelope_from_json(value);
}
template <>
inline Result<ResponseEnvelope> ResponseEnvelope::from_json(const Json& value) {
    return response_envelope_from_json(value);
}

// ---- debug forms ----

// A JSON value as debug text. Bytes that are not UTF-8 print as U+FFFD instead of throwing,
// so printing a record can never fail.
inline std::string debug_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::ostream& operator<<(std::ostream& out, const ComponentApiVersion& v);
std::ostream& operator<<(std::ostream& out, const ComponentApiVersionError& e);
std::ostream& operator<<(std::ostream& out, const ComponentDescriptor& d);
std::ostream& operator<<(std::ostream& out, ComponentHealth h);
std::ostream& operator<<(std::ostream& out, const ComponentError& e);
std::ostream& operator<<(std::ostream& out, const ComponentRequest& r);
std::ostream& operator<<(std::ostream& out, const ComponentResponse& r);

template <class Payload>
std::ostream& operator<<(std::ostream& out, const ComponentEnvelope<Payload>& e) {
    return out << "ComponentEnvelope { api_version: " << e.api_version << ", request_id: " << debug_json(e.request_id)
               << ", payload: " << e.payload << " }";
}

}  // namespace quarvel::component_api
