// The line codec of the component protocol: a request envelope becomes one compact JSON
// line, and one received line becomes a response envelope. Only API version 1.0 passes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "quarvel/component_api/records.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::component_runtime {

class RpcCodecError {
public:
    enum class Kind { ApiVersion, Encode, Decode };

    static RpcCodecError api_version(component_api::ComponentApiVersionError e) { return RpcCodecError(e); }
    static RpcCodecError encode(std::string json_error) { return RpcCodecError(Kind::Encode, std::move(json_error)); }
    static RpcCodecError decode(std::string json_error) { return RpcCodecError(Kind::Decode, std::move(json_error)); }

    Kind kind() const { return kind_; }
    // Set for ApiVersion only.
    const std::optional<component_api::ComponentApiVersionError>& version_error() const { return version_error_; }
    const std::string& json_error() const { return json_error_; }  // Encode and Decode
    // "component API version rejected: ...", "encode component RPC request: ...",
    // "decode component RPC response: ..."
    std::string message() const;
    bool operator==(const RpcCodecError&) const = default;

private:
    explicit RpcCodecError(component_api::ComponentApiVersionError e) : kind_(Kind::ApiVersion), version_error_(e) {}
    RpcCodecError(Kind kind, std::string json_error) : kind_(kind), json_error_(std::move(json_error)) {}
    Kind kind_;
    std::optional<component_api::ComponentApiVersionError> version_error_;
    std::string json_error_;
};

// One line: compact JSON (keys in the protocol's order) and a single final line feed.
// The version is checked before anything is serialized.
Result<std::string, RpcCodecError> encode_request(const component_api::RequestEnvelope& envelope);

// Trailing white space (line feed, carriage return, ...) is removed, the rest parsed
// strictly, then the version checked.
Result<component_api::ResponseEnvelope, RpcCodecError> decode_response(std::string_view line);

std::ostream& operator<<(std::ostream& out, const RpcCodecError& e);

}  // namespace quarvel::component_runtime
