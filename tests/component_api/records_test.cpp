#include <gtest/gtest.h>

#include <sstream>

#include "quarvel/component_api/records.hpp"

namespace quarvel::component_api {
namespace {

TEST(ComponentRequestJson, WritesTheMethodFirstAndReadsBackEveryVariant) {
    struct Case {
        ComponentRequest request;
        std::string json;
    };
    std::vector<Case> cases = {
        {ComponentRequest{ComponentRequest::Initialize{}}, R"({"method":"initialize"})"},
        {ComponentRequest{ComponentRequest::Describe{}}, R"({"method":"describe"})"},
        {ComponentRequest::execute("read", Json{{"path", "a"}, {"n", 1}}),
         R"({"method":"execute","action":"read","arguments":{"n":1,"path":"a"}})"},
        {ComponentRequest{ComponentRequest::Health{}}, R"({"method":"health"})"},
        {ComponentRequest{ComponentRequest::Shutdown{}}, R"({"method":"shutdown"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.to_json().dump(), c.json);
        auto back = ComponentRequest::from_json(Json::parse(c.json));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.request);
    }
}

TEST(ComponentRequestJson, ExecuteArgumentsCompareStrictly) {
    // 1 and 1.0 are different arguments.
    EXPECT_NE(ComponentRequest::execute("a", Json(1)), ComponentRequest::execute("a", Json(1.0)));
}

TEST(ComponentResponseJson, ReadsEveryStatusAndRefusesBrokenPayloads) {
    struct Case {
        std::string json;
        std::optional<ComponentResponse> expected;
        std::string error;
    };
    ComponentDescriptor descriptor{"files", "1.0.0", {"fs.read"}};
    std::string descriptor_json = R"({"name":"files","version":"1.0.0","capabilities":["fs.read"]})";
    std::vector<Case> cases = {
        {R"({"status":"initialized","descriptor":)" + descriptor_json + "}",
         ComponentResponse{ComponentResponse::Initialized{descriptor}}, ""},
        {R"({"status":"description","descriptor":)" + descriptor_json + "}",
         ComponentResponse{ComponentResponse::Description{descriptor}}, ""},
        {R"({"status":"executed","result":{"ok":true},"extra":1})", ComponentResponse::executed(Json{{"ok", true}}), ""},
        {R"({"status":"executed","result":null})", ComponentResponse::executed(Json(nullptr)), ""},
        {R"({"status":"healthy","state":"degraded"})", ComponentResponse{ComponentResponse::Healthy{ComponentHealth::Degraded}}, ""},
        {R"({"status":"shutdown"})", ComponentResponse{ComponentResponse::Shutdown{}}, ""},
        {R"({"status":"error","error":{"code":"busy","message":"try later","retryable":true}})",
         ComponentResponse::error({"busy", "try later", true}), ""},
        {R"({"status":"executed"})", std::nullopt, "missing field `result`"},
        {R"({"result":1})", std::nullopt, "missing field `status`"},
        {R"({"status":"done"})", std::nullopt,
         "unknown variant `done`, expected one of `initialized`, `description`, `executed`, `healthy`, `shutdown`, `error`"},
        {R"({"status":"healthy","state":"fine"})", std::nullopt,
         "unknown variant `fine`, expected one of `healthy`, `degraded`, `unhealthy`"},
        {R"({"status":"error","error":{"code":"x","message":"y","retryable":"no"}})", std::nullopt,
         "invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto decoded = ComponentResponse::from_json(Json::parse(c.json));
        if (c.expected) {
            ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
            EXPECT_EQ(*decoded, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(decoded) << c.json;
            EXPECT_EQ(decoded.error(), c.error) << c.json;
        }
    }
}

TEST(ComponentResponseJson, RoundTripsThroughItsOwnWriter) {
    std::vector<ComponentResponse> responses = {
        ComponentResponse{ComponentResponse::Initialized{{"a", "1.0.0", {"x.y"}}}},
        ComponentResponse::executed(Json::array({1, "two"})),
        ComponentResponse{ComponentResponse::Healthy{ComponentHealth::Unhealthy}},
        ComponentResponse::error({"c", "m", false}),
    };
    for (const auto& r : responses) {
        auto back = ComponentResponse::from_json(Json::parse(r.to_json().dump()));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r);
    }
    EXPECT_EQ(responses[2].variant_name(), "Healthy");
    EXPECT_EQ(responses[3].variant_name(), "Error");
}

TEST(ComponentApiVersionCheck, AcceptsOnlyOnePointZero) {
    struct Case {
        ComponentApiVersion version;
        std::string error;
    };
    std::vector<Case> cases = {
        {{1, 0}, ""},
        {{1, 1}, "unsupported component API minor version 1"},
        {{2, 0}, "unsupported component API major version 2"},
        {{0, 7}, "unsupported component API major version 0"},
    };
    for (const auto& c : cases) {
        auto checked = check_api_version(c.version);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.version;
        } else {
            ASSERT_FALSE(checked) << c.version;
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }
}

TEST(ComponentEnvelopeJson, WritesKeysInProtocolOrder) {
    RequestEnvelope envelope{ComponentApiVersion::current(), "component:t1", ComponentRequest::execute("run", Json::object())};
    EXPECT_EQ(envelope.to_json().dump(),
              R"({"api_version":{"major":1,"minor":0},"request_id":"component:t1","payload":{"method":"execute","action":"run","arguments":{}}})");
    auto refused = ResponseEnvelope::from_json(Json::parse(R"({"api_version":{"major":70000,"minor":0},"request_id":"x","payload":{"status":"shutdown"}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid value: integer `70000`, expected u16");
}

TEST(ComponentRecordsDebugForm, PrintsTextThatIsNotUtf8InsteadOfThrowing) {
    RequestEnvelope envelope{ComponentApiVersion::current(), "id-\xff",
                             ComponentRequest::execute("run", Json{{"path", "a\xfe"}})};
    std::ostringstream out;
    EXPECT_NO_THROW(out << envelope);
    EXPECT_EQ(out.str(),
              "ComponentEnvelope { api_version: ComponentApiVersion { major: 1, minor: 0 }, request_id: \"id-\xEF\xBF\xBD\", "
              "payload: Execute { action: \"run\", arguments: {\"path\":\"a\xEF\xBF\xBD\"} } }");
}

}  // namespace
}  // namespace quarvel::component_api
