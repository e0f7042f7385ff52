#include "quarvel/component_runtime/codec.hpp"

#include <exception>

#include "quarvel/protocol/json.hpp"

namespace quarvel::component_runtime {
namespace api = component_api;

namespace {

// nlohmann's messages start with "[json.exception.type_error.316] "; keep the cause.
std::string json_cause(const std::exception& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
}

// The byte length of the Unicode white space character that ends `text`, or 0. Besides the
// line feed and carriage return this covers every White_Space code point, so a line padded
// with, say, a no-break space still decodes.
std::size_t trailing_space_length(std::string_view text) {
    if (text.empty()) return 0;
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
    if (text.ends_with("\xC2\x85") || text.ends_with("\xC2\xA0")) return 2;  // U+0085, U+00A0
    if (text.size() < 3) return 0;
    std::string_view tail = text.substr(text.size() - 3);
    if (tail == "\xE1\x9A\x80" || tail == "\xE2\x81\x9F" || tail == "\xE3\x80\x80") return 3;  // U+1680, U+205F, U+3000
    unsigned char third = static_cast<unsigned char>(tail[2]);
    bool general_punctuation = tail.starts_with("\xE2\x80");
    if (general_punctuation && ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    return 0;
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
    line.push_back('\n');
    return line;
}

Result<api::ResponseEnvelope, RpcCodecError> decode_response(std::string_view line) {
    while (std::size_t n = trailing_space_length(line)) line.remove_suffix(n);
    auto document = json::parse_strict(line);
    if (!document) return fail(RpcCodecError::decode(std::move(document).error()));
    auto envelope = api::ResponseEnvelope::from_json(*document);
    if (!envelope) return fail(RpcCodecError::decode(std::move(envelope).error()));
    auto version = api::check_api_version(envelope->api_version);
    if (!version) return fail(RpcCodecError::api_version(version.error()));
    return std::move(*envelope);
}

std::ostream& operator<<(std::ostream& out, const RpcCodecError& e) { return out << e.message(); }

}  // namespace quarvel::component_runtime
