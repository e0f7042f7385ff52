/*
 * Converts the component protocol's records to and from JSON, and prints them in a debug form for
 * streams. Reading goes from the outside in: an envelope yields its version, request id and
 * payload, and the payload's tag, `method` or `status`, decides which further fields are read and
 * which variant alternative is built. Writing goes the other way, taking the tag from the
 * alternative's index in a constant name table. Those tables are the shared state, and their order
 * has to follow the variants and the health enum. Reading an envelope does not judge its version;
 * check_api_version is a separate step for the caller.
 */
#include "quarvel/component_api/records.hpp"

#include <array>

#include <fmt/format.h>

namespace quarvel::component_api {
namespace {

// The range is tested on the 64-bit number, before the cast. Cast first, 65537 would wrap to 1 and
// pass for major version 1; here 65535 is the last value accepted and 65536 gives "invalid value:
// integer `65536`, expected u16".
Result<std::uint16_t> read_u16(const json::ObjectReader& reader, std::string_view field) {
    auto n = reader.required_u64(field);
    if (!n) return fail(std::move(n).error());
    if (*n > 0xFFFFu) return fail(fmt::format("invalid value: integer `{}`, expected u16", *n));
    return static_cast<std::uint16_t>(*n);
}

// Builds the error from the same table the writer uses, so the names offered follow the table's
// order. A health state of "ok" gives "unknown variant `ok`, expected one of `healthy`,
// `degraded`, `unhealthy`".
template <std::size_t N>
Failure<std::string> unknown_variant(const std::string& got, const std::array<std::string_view, N>& expected) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) list += ", ";
        list += fmt::format("`{}`", expected[i]);
    }
    return fail(fmt::format("unknown variant `{}`, expected one of {}", got, list));
}

// Indexed by the variant's index(), so position matters: an Execute request must have index 2 to
// be written as "execute". ComponentRequest::from_json compares against its own literals, so a
// renamed or added method has to be changed there as well.
constexpr std::array<std::string_view, 5> request_methods = {"initialize", "describe", "execute", "health",
                                                             "shutdown"};
// Wire names of the responses, parallel to response_names below: entry i of both belongs to the
// variant alternative with index i. A new alternative needs an entry in each, at the same
// position.
constexpr std::array<std::string_view, 6> response_statuses = {"initialized", "description", "executed",
                                                               "healthy",     "shutdown",    "error"};
constexpr std::array<std::string_view, 6> response_names = {"Initialized", "Description", "Executed",
                                                            "Healthy",     "Shutdown",    "Error"};
// The enumerators' numeric values are the positions here and in health_names. Reordering one of
// the three alone would silently swap states, since both directions go through a cast.
constexpr std::array<std::string_view, 3> health_texts = {"healthy", "degraded", "unhealthy"};
constexpr std::array<std::string_view, 3> health_names = {"Healthy", "Degraded", "Unhealthy"};

Result<std::vector<std::string>> read_string_array(const Json& value) {
    return json::decode_array<std::string>(value, [](const Json& v) { return json::as_string(v); });
}

// Common to both directions of the protocol; only the payload type and its reader differ. The
// version is parsed as two numbers and passed on unjudged, so an envelope of version 2.0 is still
// read whole, and its payload must fit the records known here before a caller gets to refuse the
// version.
template <class Payload, class ReadPayload>
Result<ComponentEnvelope<Payload>> read_envelope(const Json& value, ReadPayload&& read_payload) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentEnvelope"));
    QUARVEL_TRY(version_json, reader.required("api_version"));
    QUARVEL_TRY(version, ComponentApiVersion::from_json(*version_json));
    QUARVEL_TRY(request_id, reader.required_string("request_id"));
    QUARVEL_TRY(payload_json, reader.required("payload"));
    QUARVEL_TRY(payload, read_payload(*payload_json));
    return ComponentEnvelope<Payload>{version, std::move(request_id), std::move(payload)};
}

}  // namespace

OrderedJson ComponentApiVersion::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["major"] = major;
    j["minor"] = minor;
    return j;
}

Result<ComponentApiVersion> ComponentApiVersion::from_json(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentApiVersion"));
    QUARVEL_TRY(major, read_u16(reader, "major"));
    QUARVEL_TRY(minor, read_u16(reader, "minor"));
    return ComponentApiVersion{major, minor};
}

std::string ComponentApiVersionError::message() const {
    return kind_ == Kind::UnsupportedMajor ? fmt::format("unsupported component API major version {}", value_)
                                           : fmt::format("unsupported component API minor version {}", value_);
}

// Only 1.0 passes. Major is tested first, so 2.5 is reported as unsupported major 2, and the minor
// number is named only when the major one fits: 1.3 gives unsupported minor 3.
Result<void, ComponentApiVersionError> check_api_version(const ComponentApiVersion& version) {
    if (version.major != 1) return fail(ComponentApiVersionError::unsupported_major(version.major));
    if (version.minor != 0) return fail(ComponentApiVersionError::unsupported_minor(version.minor));
    return {};
}

OrderedJson ComponentDescriptor::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["name"] = name;
    j["version"] = version;
    j["capabilities"] = capabilities;
    return j;
}

Result<ComponentDescriptor> ComponentDescriptor::from_json(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentDescriptor"));
    QUARVEL_TRY(name, reader.required_string("name"));
    QUARVEL_TRY(version, reader.required_string("version"));
    QUARVEL_TRY(capabilities_json, reader.required("capabilities"));
    // Elements are read as plain strings; the namespace.action form that manifests demand is not
    // applied in this function.
    QUARVEL_TRY(capabilities, read_string_array(*capabilities_json));
    return ComponentDescriptor{std::move(name), std::move(version), std::move(capabilities)};
}

// The lower-case form used in JSON. The value must be one of the three enumerators, as the table
// access has no bounds check.
std::string_view component_health_text(ComponentHealth health) { return health_texts[static_cast<std::size_t>(health)]; }
std::string_view component_health_display(ComponentHealth health) {
    return health_names[static_cast<std::size_t>(health)];
}

// Inverse of component_health_text: the position of the matching text becomes the enumerator, so
// "degraded" at position 1 is cast from 1. The comparison is exact, and "Degraded" is refused.
Result<ComponentHealth> component_health_from_json(const Json& value) {
    QUARVEL_TRY(text, json::as_string(value));
    for (std::size_t i = 0; i < health_texts.size(); ++i)
        if (text == health_texts[i]) return static_cast<ComponentHealth>(i);
    return unknown_variant(text, health_texts);
}

OrderedJson ComponentError::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["code"] = code;
    j["message"] = message;
    j["retryable"] = retryable;
    return j;
}

Result<ComponentError> ComponentError::from_json(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "struct ComponentError"));
    QUARVEL_TRY(code, reader.required_string("code"));
    QUARVEL_TRY(message, reader.required_string("message"));
    QUARVEL_TRY(retryable, reader.required_bool("retryable"));
    return ComponentError{std::move(code), std::move(message), retryable};
}

// ---- requests ----

bool ComponentRequest::Execute::operator==(const Execute& other) const {
    // The arguments are free-form JSON and are compared with json::strict_equal, not with the JSON
    // type's own ==.
    return action == other.action && json::strict_equal(arguments, other.arguments);
}

// Also the source of the tag in to_json and of the debug name, so all three depend on the order of
// request_methods.
std::string_view ComponentRequest::method() const { return request_methods[value.index()]; }

OrderedJson ComponentRequest::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["method"] = method();
    // Execute is the one request with data. Its fields sit beside the tag in the same object, not
    // in a nested one; the other four requests are written as `method` alone.
    if (const auto* execute = as_execute()) {
        j["action"] = execute->action;
        j["arguments"] = OrderedJson(execute->arguments);
    }
    return j;
}

Result<ComponentRequest> ComponentRequest::from_json(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "internally tagged enum ComponentRequest"));
    QUARVEL_TRY(method, reader.required_string("method"));
    // For the four requests without data nothing beyond `method` is read.
    if (method == "initialize") return ComponentRequest{Initialize{}};
    if (method == "describe") return ComponentRequest{Describe{}};
    if (method == "health") return ComponentRequest{Health{}};
    if (method == "shutdown") return ComponentRequest{Shutdown{}};
    if (method == "execute") {
        QUARVEL_TRY(action, reader.required_string("action"));
        QUARVEL_TRY(arguments, reader.required("arguments"));
        return ComponentRequest::execute(std::move(action), *arguments);
    }
    return unknown_variant(method, request_methods);
}

// ---- responses ----

bool ComponentResponse::Executed::operator==(const Executed& other) const {
    return json::strict_equal(result, other.result);
}

std::string_view ComponentResponse::status() const { return response_statuses[value.index()]; }
std::string_view ComponentResponse::variant_name() const { return response_names[value.index()]; }

OrderedJson ComponentResponse::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["status"] = status();
    // At most one of these tests matches, as a variant holds one alternative. Shutdown matches
    // none and is written as its status alone.
    if (const auto* v = std::get_if<Initialized>(&value)) j["descriptor"] = v->descriptor.to_json();
    if (const auto* v = std::get_if<Description>(&value)) j["descriptor"] = v->descriptor.to_json();
    if (const auto* v = std::get_if<Executed>(&value)) j["result"] = OrderedJson(v->result);
    if (const auto* v = std::get_if<Healthy>(&value)) j["state"] = component_health_text(v->state);
    if (const auto* v = std::get_if<Error>(&value)) j["error"] = v->error.to_json();
    return j;
}

Result<ComponentResponse> ComponentResponse::from_json(const Json& value) {
    QUARVEL_TRY(reader, json::ObjectReader::of(value, "internally tagged enum ComponentResponse"));
    QUARVEL_TRY(status, reader.required_string("status"));
    // Both statuses carry the same descriptor, so it is read once and the status then picks the
    // alternative. They must stay distinct, because a caller can tell an answer to initialize from
    // one to describe only by it.
    if (status == "initialized" || status == "description") {
        QUARVEL_TRY(descriptor_json, reader.required("descriptor"));
        QUARVEL_TRY(descriptor, ComponentDescriptor::from_json(*descriptor_json));
        if (status == "initialized") return ComponentResponse{Initialized{std::move(descriptor)}};
        return ComponentResponse{Description{std::move(descriptor)}};
    }
    if (status == "executed") {
        QUARVEL_TRY(result, reader.required("result"));
        return ComponentResponse::executed(*result);
    }
    if (status == "healthy") {
        QUARVEL_TRY(state_json, reader.required("state"));
        // The status "healthy" means only that a health answer arrived; the actual condition is in
        // `state`, which may well be "unhealthy".
        QUARVEL_TRY(state, component_health_from_json(*state_json));
        return ComponentResponse{Healthy{state}};
    }
    if (status == "shutdown") return ComponentResponse{Shutdown{}};
    if (status == "error") {
        QUARVEL_TRY(error_json, reader.required("error"));
        QUARVEL_TRY(error, ComponentError::from_json(*error_json));
        return ComponentResponse::error(std::move(error));
    }
    return unknown_variant(status, response_statuses);
}

Result<RequestEnvelope> request_envelope_from_json(const Json& value) {
    return read_envelope<ComponentRequest>(value, [](const Json& p) { return ComponentRequest::from_json(p); });
}

Result<ResponseEnvelope> response_envelope_from_json(const Json& value) {
    return read_envelope<ComponentResponse>(value, [](const Json& p) { return ComponentResponse::from_json(p); });
}

// ---- debug forms ----

std::ostream& operator<<(std::ostream& out, const ComponentApiVersion& v) {
    return out << "ComponentApiVersion { major: " << v.major << ", minor: " << v.minor << " }";
}

std::ostream& operator<<(std::ostream& out, const ComponentApiVersionError& e) {
    // Names the variant with its number, as in "UnsupportedMajor(2)", where message() gives the
    // sentence for the same error.
    return out << (e.kind() == ComponentApiVersionError::Kind::UnsupportedMajor ? "UnsupportedMajor(" : "UnsupportedMinor(")
               << e.value() << ")";
}

std::ostream& operator<<(std::ostream& out, const ComponentDescriptor& d) {
    return out << "ComponentDescriptor { name: " << debug_json(d.name) << ", version: " << debug_json(d.version)
               << ", capabilities: " << debug_json(d.capabilities) << " }";
}

std::ostream& operator<<(std::ostream& out, ComponentHealth h) { return out << component_health_display(h); }

std::ostream& operator<<(std::ostream& out, const ComponentError& e) {
    return out << "ComponentError { code: " << debug_json(e.code) << ", message: " << debug_json(e.message)
               << ", retryable: " << (e.retryable ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const ComponentRequest& r) {
    if (const auto* e = r.as_execute())
        return out << "Execute { action: " << debug_json(e->action) << ", arguments: " << debug_json(e->arguments) << " }";
    std::string_view m = r.method();
    // Derives the debug name from the wire name by raising its first letter, so "describe" becomes
    // "Describe" ('d' is 100, 100 - 97 + 65 = 68, 'D'). This needs every entry of request_methods
    // to be non-empty and start with a lower-case ASCII letter.
    return out << static_cast<char>(m[0] - 'a' + 'A') << m.substr(1);
}

std::ostream& operator<<(std::ostream& out, const ComponentResponse& r) {
    out << r.variant_name();
    if (const auto* v = std::get_if<ComponentResponse::Initialized>(&r.value)) return out << " { descriptor: " << v->descriptor << " }";
    if (const auto* v = std::get_if<ComponentResponse::Description>(&r.value)) return out << " { descriptor: " << v->descriptor << " }";
    if (const auto* v = r.as_executed()) return out << " { result: " << debug_json(v->result) << " }";
    // The state prints through its own operator, in the capitalised form: "Healthy { state:
    // Degraded }", while the JSON says "degraded".
    if (const auto* v = std::get_if<ComponentResponse::Healthy>(&r.value)) return out << " { state: " << v->state << " }";
    if (const auto* v = r.as_error()) return out << " { error: " << v->error << " }";
    // Reached by Shutdown, which has no fields: the variant name already written is the whole
    // output.
    return out;
}

}  // namespace quarvel::component_api
