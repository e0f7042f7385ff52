/*
 * Pins both directions of the component RPC line codec: how a request envelope becomes one line of
 * JSON, and how a response line becomes an envelope or an error. The tests are table driven: a
 * case pairs an input with the expected payload or with the expected error kind and message, so
 * the wording and column numbers are part of what is checked. One side of each comparison is
 * literal text, and the two directions are tested apart, so a mistake shared by encoder and
 * decoder cannot cancel out.
 */
#include <gtest/gtest.h>

#include "quarvel/component_runtime/codec.hpp"

namespace quarvel::component_runtime {
namespace {

using namespace component_api;

// The id and the action stay fixed so that the expected line can be written out in full; a case
// varies the version and the arguments. The arguments default to an empty object, which the
// version cases use because they fail for another reason.
RequestEnvelope execute_request(ComponentApiVersion version, Json arguments = Json::object()) {
    return RequestEnvelope{version, "component:t1", ComponentRequest::execute("run", std::move(arguments))};
}

// The expected text has request_id before payload and method before action. A container that sorts
// its keys would swap both pairs, so the order here has to come from the encoder.
TEST(EncodeRequest, WritesOneCompactLineInProtocolKeyOrder) {
    auto line = encode_request(execute_request(ComponentApiVersion::current(), Json{{"text", "a\nb"}}));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line,
              "{\"api_version\":{\"major\":1,\"minor\":0},\"request_id\":\"component:t1\",\"payload\":"
              "{\"method\":\"execute\",\"action\":\"run\",\"arguments\":{\"text\":\"a\\nb\"}}}\n");
    EXPECT_EQ(line->find('\n'), line->size() - 1);  // the line feed inside the text is escaped
}

TEST(EncodeRequest, RefusesOtherVersionsAndUnencodableText) {
    struct Case {
        RequestEnvelope envelope;
        RpcCodecError::Kind kind;
        std::string message;
    };
    // {1, 1} has the right major and a wrong minor. {2, 1} has both wrong and its message names
    // the major, so the major is compared first. The third case has a valid version but passes a
    // string whose single byte, 0xFF, cannot occur in UTF-8, so it gets as far as writing the
    // arguments and fails there, at index 0.
    std::vector<Case> cases = {
        {execute_request({1, 1}), RpcCodecError::Kind::ApiVersion,
         "component API version rejected: unsupported component API minor version 1"},
        {execute_request({2, 1}), RpcCodecError::Kind::ApiVersion,
         "component API version rejected: unsupported component API major version 2"},
        {execute_request(ComponentApiVersion::current(), Json("\xff")), RpcCodecError::Kind::Encode,
         "encode component RPC request: invalid UTF-8 byte at index 0: 0xFF"},
    };
    for (const auto& c : cases) {
        auto line = encode_request(c.envelope);
        // A fatal assertion leaves the whole test function, so later cases do not run after a
        // failure here. It has to be fatal because the next lines read the error, which a
        // successful result does not hold.
        ASSERT_FALSE(line) << c.message;
        EXPECT_EQ(line.error().kind(), c.kind);
        EXPECT_EQ(line.error().message(), c.message);
    }
}

TEST(DecodeResponse, AcceptsOneLineResponsesAtOnePointZero) {
    // The fragment has no outer braces, so a case can splice it in after its own opening brace.
    const std::string version = R"("api_version":{"major":1,"minor":0})";
    struct Case {
        std::string line;
        ComponentResponse expected;
    };
    // The line may end in LF, in CRLF or in nothing at all. The third case also carries the
    // unknown fields extra and more, one in the envelope and one in the payload, and both are
    // ignored.
    std::vector<Case> cases = {
        {"{" + version + R"(,"request_id":"r","payload":{"status":"executed","result":{"n":1}}})" + "\n",
         ComponentResponse::executed(Json{{"n", 1}})},
        {"{" + version + R"(,"request_id":"r","payload":{"status":"executed","result":{"n":1}}})" + "\r\n",
         ComponentResponse::executed(Json{{"n", 1}})},
        {"{" + version + R"(,"request_id":"r","extra":true,"payload":{"status":"shutdown","more":[1]}})",
         ComponentResponse{ComponentResponse::Shutdown{}}},
        {"{" + version + R"(,"request_id":"r","payload":{"status":"healthy","state":"degraded"}})" + "  \n",
         ComponentResponse{ComponentResponse::Healthy{ComponentHealth::Degraded}}},
        // Unicode white space is trailing white space too: no-break space, ideographic space.
        {"{" + version + R"(,"request_id":"r","payload":{"status":"shutdown"}})" + "\xC2\xA0\xE3\x80\x80\t\n",
         ComponentResponse{ComponentResponse::Shutdown{}}},
    };
    for (const auto& c : cases) {
        auto envelope = decode_response(c.line);
        ASSERT_TRUE(envelope) << c.line << ": " << envelope.error().message();
        EXPECT_EQ(envelope->request_id, "r");
        EXPECT_EQ(envelope->payload, c.expected) << c.line;
    }
}

TEST(DecodeResponse, RefusesBrokenLinesAndOtherVersions) {
    struct Case {
        std::string line;
        RpcCodecError::Kind kind;
        std::string message;
    };
    // Columns count from 1. In the duplicate case the second request_id key fills columns 55 to 66
    // and the error points at its closing quote. In the last case the object ends at column 86, so
    // the NUL stands at 87.
    std::vector<Case> cases = {
        {R"({"api_version":{"major":2,"minor":0},"request_id":"r","payload":{"status":"executed","result":1}})",
         RpcCodecError::Kind::ApiVersion, "component API version rejected: unsupported component API major version 2"},
        {R"({"api_version":{"major":1,"minor":3},"request_id":"r","payload":{"status":"executed","result":1}})",
         RpcCodecError::Kind::ApiVersion, "component API version rejected: unsupported component API minor version 3"},
        {R"({"api_version":{"major":1,"minor":0},"request_id":"r","payload":{"status":"executed"}})",
         RpcCodecError::Kind::Decode, "decode component RPC response: missing field `result`"},
        {R"({"api_version":{"major":1,"minor":0},"payload":{"status":"shutdown"}})", RpcCodecError::Kind::Decode,
         "decode component RPC response: missing field `request_id`"},
        {R"({"api_version":{"major":1,"minor":0},"request_id":"r","request_id":"s","payload":{"status":"shutdown"}})",
         RpcCodecError::Kind::Decode, "decode component RPC response: duplicate field `request_id` at line 1 column 66"},
        // A line that holds a NUL byte is refused, not read up to the NUL.
        {std::string(R"({"api_version":{"major":1,"minor":0},"request_id":"r","payload":{"status":"shutdown"}})") +
             std::string(1, '\0') + "garbage\n",
         RpcCodecError::Kind::Decode,
         "decode component RPC response: syntax error while parsing value - a NUL byte is not JSON at line 1 column 87"},
    };
    for (const auto& c : cases) {
        auto envelope = decode_response(c.line);
        ASSERT_FALSE(envelope) << c.line;
        EXPECT_EQ(envelope.error().kind(), c.kind) << c.line;
        EXPECT_EQ(envelope.error().message(), c.message);
    }
    // A character that merely resembles white space (U+200B, zero width space) is not trimmed.
    auto zero_width = decode_response(
        R"({"api_version":{"major":1,"minor":0},"request_id":"r","payload":{"status":"shutdown"}})" "\xE2\x80\x8B\n");
    ASSERT_FALSE(zero_width);
    EXPECT_EQ(zero_width.error().kind(), RpcCodecError::Kind::Decode);
    auto garbage = decode_response("this is not json\n");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), RpcCodecError::Kind::Decode);
    // With a start position of 0, rfind can match nowhere but at the front, so 0 means that the
    // message begins with this prefix. The parser detail after it is left open.
    EXPECT_EQ(garbage.error().message().rfind("decode component RPC response: ", 0), 0u);
}

}  // namespace
}  // namespace quarvel::component_runtime
