/*
 * Turns a request envelope into one line of JSON and a response line back into an envelope. Both
 * directions check the API version: the encoder before it serialises anything, the decoder once
 * the envelope has been read. Failures come back as an RpcCodecError, whose kind picks the prefix
 * of the message and the stored cause that follows it.
 */
#include "quarvel/component_runtime/codec.hpp"

#include <exception>

#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::component_runtime {
namespace api = component_api;

namespace {

// nlohmann's messages start with "[json.exception.type_error.316] "; keep the cause.
std::string json_cause(const std::exception& e) {
    std::string what = e.what();
    // "[json.exception.type_error.316] invalid" becomes "invalid": the 2 skips the bracket and the
    // space. Text without that marker is kept whole.
    auto close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
}

}  // namespace

std::string RpcCodecError::message() const {
    switch (kind_) {
        case Kind::ApiVersion: return "component API version rejected: " + version_error_->message();
        case Kind::Encode: return "encode component RPC request: " + json_error_;
        case Kind::Decode: return "decode component RPC response: " + json_error_;
    }
    return {};
}

Result<std::string, RpcCodecError> encode_request(const api::RequestEnvelope& envelope) {
    auto version = api::check_api_version(envelope.api_version);
    if (!version) return fail(RpcCodecError::api_version(version.error()));
    std::string line;
    line.reserve(128);
    try {
        line = envelope.to_json().dump();
    } catch (const std::exception& e) {  // invalid UTF-8 inside a string
        return fail(RpcCodecError::encode(json_cause(e)));
    }
    // This is the only raw line feed in the message, as dump() without an indent writes none and
    // escapes those inside strings.
    line.push_back('\n');
    return line;
}

Result<api::ResponseEnvelope, RpcCodecError> decode_response(std::string_view line) {
    line = utf8::trim_end(line);
    auto document = json::parse_strict(line);
    if (!document) return fail(RpcCodecError::decode(std::move(document).error()));
    auto envelope = api::ResponseEnvelope::from_json(*document);
    if (!envelope) return fail(RpcCodecError::decode(std::move(envelope).error()));
    // Checked last, so a line that is no proper envelope is reported as Decode and not as
    // ApiVersion.
    auto version = api::check_api_version(envelope->api_version);
    if (!version) return fail(RpcCodecError::api_version(version.error()));
    return std::move(*envelope);
}

std::ostream& operator<<(std::ostream& out, const RpcCodecError& e) { return out << e.message(); }

}  // namespace quarvel::component_runtime
