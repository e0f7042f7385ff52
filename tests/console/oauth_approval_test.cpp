// The device-side OAuth confirmation over real HTTP against the fake Gateway: the page, its
// headers and escaping, the one-time tokens, the 401 retry and every status mapping.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "console/page_security.hpp"
#include "console_harness.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::Answer;
using quarvel::testing::FakeGateway;
using testing::ConsoleUnderTest;
using testing::form_encode;
using testing::Reply;

// Drives the confirmation flow as a browser would: open the page, take the token from its form,
// post it back and look at the redirect or error page. A fake Gateway plays the other side, so
// tests choose its answers and inspect what the console sent. The fixture shares its state with
// the running console, which lets tests remove or replace the session in the middle of a request.
// Each confirmation spends a token, so view_and_confirm opens a new page every time.
constexpr const char* approve_path = quarvel::gateway::path::oauth_approve_from_device.data();

// Gives an empty string when the page has no token of the expected shape, as on an error page. The
// tests use that to tell a form from a refusal.
std::string token_in(const std::string& page) {
    std::smatch match;
    // The custom raw string delimiter is needed because the pattern itself contains a closing
    // parenthesis followed by a quote.
    static const std::regex token(R"re(name="csrf" value="(ocf_[0-9a-f]{32})")re");
    return std::regex_search(page, match, token) ? match[1].str() : std::string();
}

class OAuthConfirmation : public ::testing::Test {
protected:
    // Declared first because make_state asks it for its origin and client options. Members are
    // destroyed in reverse order, so the Gateway also outlives the state and the console.
    FakeGateway gw;
    std::shared_ptr<LocalOAuthState> state = make_state();
    std::unique_ptr<ConsoleUnderTest> console = std::make_unique<ConsoleUnderTest>(state);

    std::shared_ptr<LocalOAuthState> make_state() {
        auto s = std::make_shared<LocalOAuthState>();
        // The device id and host name contain characters that HTML must escape, so a page that
        // printed them raw would fail the page test.
        s->device_id = "dev-<1>";
        s->host_name = "box \"7\" & co";
        // The added slash checks that the origin and path are joined properly: the Gateway must
        // still see requests at exactly approve_path.
        s->gateway_origin = gw.origin() + "/";
        s->sessions = std::make_shared<SessionStore>();
        // Confirmation works in the trusted mode, unlike the approvals page, which answers 404
        // there.
        s->sessions->publish(testing::session("s-1", "trusted", "tok-1"));
        s->broker = std::make_shared<SharedApprovalBroker>();
        s->client = *build_http_client(gw.client_options());
        // Ten pauses of 20 ms limit the wait for a new session to about 200 ms.
        s->timing.console_session_wait_step = 20ms;
        return s;
    }

    // The runtime client goes first: its engine thread must be done with the console's
    // executors before the console's io_context is destroyed.
    void TearDown() override { state->client.reset(); }

    Reply landing(const std::string& request_id) const {
        // Encoded because some tests use ids with quotes and angle brackets, which cannot stand
        // raw in a request target.
        return console->get("/oauth/approve?request_id=" + form_encode(request_id));
    }
    Reply confirm(const std::string& request_id, const std::string& csrf) const {
        return console->post_form("/oauth/approve", "request_id=" + form_encode(request_id) + "&csrf=" + form_encode(csrf));
    }
    // A fresh page's token, then its confirmation.
    Reply view_and_confirm(const std::string& request_id) const {
        return confirm(request_id, token_in(landing(request_id).body));
    }
};

TEST_F(OAuthConfirmation, PageShowsTheDeviceWithEscapedFieldsAndItsHeaders) {
    // The id rule looks at prefix and length only, so this id is accepted and escaping alone keeps
    // its quote from ending the value attribute.
    const std::string request_id = "oar_<x>\"y'";
    auto reply = landing(request_id);
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("content-security-policy"), local_oauth_content_security_policy());
    const auto& page = reply.body;
    EXPECT_NE(page.find("<title>连接 ChatGPT · Quarvel</title>"), std::string::npos);
    EXPECT_NE(page.find("<strong>box &quot;7&quot; &amp; co</strong>"), std::string::npos);
    EXPECT_NE(page.find("设备标识：dev-&lt;1&gt;"), std::string::npos);
    EXPECT_NE(page.find(R"(name="request_id" value="oar_&lt;x&gt;&quot;y&#39;")"), std::string::npos);
    // The form names the fixed port and not the one this console is bound to, so the tests post to
    // the console themselves instead of following the form's address.
    EXPECT_NE(page.find(R"(<form method="post" action="http://127.0.0.1:28789/oauth/approve">)"), std::string::npos);
    EXPECT_EQ(page.find("class=\"notice\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_FALSE(token_in(page).empty());
}

TEST_F(OAuthConfirmation, RequestIdRuleOnBothRoutes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"oar", false}, {"oar_" + std::string(93, 'a'), false}, {"abc_1234567", false},
        {"oar_" + std::string(92, 'a'), true}, {"oar_", true}};
    for (const auto& [request_id, valid] : cases) {
        SCOPED_TRACE(request_id);
        auto page = landing(request_id);
        // The token is unknown in every case. A bad id still gives 400 and not a new page, so the
        // id is checked before the token.
        auto confirmed = confirm(request_id, "ocf_unknown");
        if (valid) {
            EXPECT_EQ(page.status, 200u) << page.body;
            EXPECT_EQ(confirmed.status, 200u);  // an unknown token: the page again
        } else {
            for (const auto* reply : {&page, &confirmed}) {
                EXPECT_EQ(reply->status, 400u);
                EXPECT_NE(reply->body.find("<p>授权请求无效。</p>"), std::string::npos);
            }
        }
    }
    // No case reached the Gateway, the valid ids included, because their token was never issued.
    EXPECT_EQ(gw.count(approve_path), 0u);
}

TEST_F(OAuthConfirmation, WithoutASessionThePageIs503AndIssuesNoToken) {
    state->sessions->clear();
    auto reply = landing("oar_1");
    EXPECT_EQ(reply.status, 503u);
    EXPECT_NE(reply.body.find("Agent 暂无已认证的在线会话。"), std::string::npos);
    // The session is looked for before a token is made, so a page that cannot be used adds nothing
    // to the map.
    EXPECT_EQ(state->confirmation_tokens->size(), 0u);
}

TEST_F(OAuthConfirmation, TokensAreOneTimeBoundToTheirRequestAndDroppedPast31) {
    gw.respond(approve_path, Answer::json(200, {{"redirect_url", "https://chatgpt.example/cb"}}));
    // A refused token is not an error page: the user gets the normal page with a notice and a new
    // token to submit.
    const auto refreshed = [](const Reply& reply) {
        return reply.status == 200 && reply.body.find("Agent 已刷新本机授权状态。") != std::string::npos &&
               !token_in(reply.body).empty();
    };

    // 33 views: the 33rd finds 32 entries and empties the map, so the first token is gone.
    const std::string first = token_in(landing("oar_a").body);
    // With the view above this makes 33. The last one empties the map and adds its own token,
    // which leaves one entry without the first.
    for (int i = 0; i < 32; ++i) landing("oar_a");
    EXPECT_TRUE(refreshed(confirm("oar_a", first)));

    // A token for A sent with B: B's page again, and the token is spent for A too.
    const std::string for_a = token_in(landing("oar_a").body);
    // The token is removed from the map before its request is compared, so a wrong pairing uses it
    // up as well.
    auto with_b = confirm("oar_b", for_a);
    EXPECT_TRUE(refreshed(with_b));
    EXPECT_NE(with_b.body.find(R"(name="request_id" value="oar_b")"), std::string::npos);
    EXPECT_TRUE(refreshed(confirm("oar_a", for_a)));
    // The Gateway was set to approve anything, so zero requests shows that the console itself
    // turned these confirmations away.
    EXPECT_EQ(gw.count(approve_path), 0u);

    // The same page submitted twice: the second gets a new page, and the Gateway one request.
    const std::string once = token_in(landing("oar_c").body);
    EXPECT_EQ(confirm("oar_c", once).status, 302u);
    EXPECT_TRUE(refreshed(confirm("oar_c", once)));
    // The log was not cleared since the check for zero, so this one request belongs to the first
    // submission.
    EXPECT_EQ(gw.count(approve_path), 1u);
}

TEST_F(OAuthConfirmation, ConfirmationPostsTheSessionAndRedirects) {
    gw.respond(approve_path, Answer::json(200, {{"redirect_url", "https://chatgpt.example/cb?code=1&state=é"}}));
    auto reply = view_and_confirm("oar_42");
    EXPECT_EQ(reply.status, 302u);
    // The address is passed on byte for byte, its non-ASCII letter included.
    EXPECT_EQ(reply.header("location"), "https://chatgpt.example/cb?code=1&state=é");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.body, "");
    auto sent = gw.requests_to(approve_path);
    ASSERT_EQ(sent.size(), 1u);
    // The whole object is compared, so an added field fails too. The device id is sent raw, since
    // HTML escaping belongs to the page only.
    EXPECT_EQ(sent[0].json, (nlohmann::json{{"request_id", "oar_42"},
                                            {"device_id", "dev-<1>"},
                                            {"session_id", "s-1"},
                                            {"session_token", "tok-1"}}));
}

TEST_F(OAuthConfirmation, GatewayAnswersMapToConsoleStatuses) {
    struct Case {
        const char* name;
        Answer answer;
        unsigned status;
        std::string message;
    };
    // 401 is not in this table because it leads to a retry. Statuses without a mapping of their
    // own, such as 302 and 409, become 502, while the Gateway's 500 and 502 become 503. A 2xx
    // counts only if it is a JSON object with one redirect_url that can be used as a header value.
    const std::vector<Case> cases = {
        {"400", {400, "{}"}, 400, "本次 ChatGPT 授权请求无效或已经过期。"},
        {"404", {404}, 400, "本次 ChatGPT 授权请求无效或已经过期。"},
        {"410", {410}, 400, "本次 ChatGPT 授权请求无效或已经过期。"},
        {"403", {403}, 403, "当前设备无权完成此次授权操作。"},
        {"429", {429}, 429, "连接请求过于频繁。"},
        {"500", {500}, 503, "Quarvel Gateway 暂时不可用。"},
        {"502", {502}, 503, "Quarvel Gateway 暂时不可用。"},
        {"302", Answer(302).with_header("Location", "https://elsewhere.example/"), 502,
         "Quarvel Gateway 无法完成本次授权。请返回 ChatGPT 重新发起连接。"},
        {"409", {409}, 502, "Quarvel Gateway 无法完成本次授权。"},
        {"2xx with a line feed in the address", Answer::json(200, {{"redirect_url", "https://a.example/\nx: y"}}), 502,
         "授权跳转地址无效。"},
        {"2xx without an address", Answer::json(200, {{"url", "https://a.example/"}}), 502,
         "Gateway 返回了无效的授权结果。"},
        {"2xx that is not JSON", {200, "<html>"}, 502, "Gateway 返回了无效的授权结果。"},
        {"2xx that is a list", {200, R"(["https://a.example/"])"}, 502, "Gateway 返回了无效的授权结果。"},
        {"2xx with a duplicate field", {200, R"({"redirect_url":"https://a/","redirect_url":"https://b/"})"}, 502,
         "Gateway 返回了无效的授权结果。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.respond(approve_path, c.answer);
        // The log is cleared for each case so that the count below covers one confirmation.
        gw.clear_log();
        auto reply = view_and_confirm("oar_1");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
        // The Gateway's own 302 is neither followed nor handed to the browser.
        EXPECT_EQ(reply.header("location"), std::nullopt);
        // One request per case: none of these answers is tried again, not even 429 or the 5xx
        // ones.
        EXPECT_EQ(gw.count(approve_path), 1u);
    }
}

TEST_F(OAuthConfirmation, UnreachableGatewayIs502) {
    // The client goes before the console, as in TearDown. The origin is then changed while no
    // console is running, so no serving thread reads it at the same moment.
    state->client.reset();
    console.reset();
    state->client = *build_http_client(gw.client_options());
    state->gateway_origin = "http://127.0.0.1:" + std::to_string(quarvel::testing::refused_port());
    console = std::make_unique<ConsoleUnderTest>(state);
    auto reply = view_and_confirm("oar_1");
    // No connection at all gives 502, while a Gateway that answers with 500 gives 503.
    EXPECT_EQ(reply.status, 502u);
    EXPECT_NE(reply.body.find("无法连接 Quarvel Gateway。"), std::string::npos);
}

TEST_F(OAuthConfirmation, A401IsRetriedOnceWithTheSessionPublishedMeanwhile) {
    // The run loop reconnects while the console waits: the session appears a few pauses later.
    std::thread publisher;
    gw.respond_with(approve_path, [&](const quarvel::testing::RecordedRequest& request) {
        if (request.json.value("session_id", "") == "s-1") {
            // Cleared before the 401 is returned, so the console finds no session and has to wait
            // instead of retrying with s-1.
            state->sessions->clear();
            publisher = std::thread([this] {
                // Three pauses make 60 ms, well inside the ten that the console waits.
                std::this_thread::sleep_for(3 * state->timing.console_session_wait_step);
                state->sessions->publish(testing::session("s-2", "trusted", "tok-2"));
            });
            return Answer(401);
        }
        return Answer::json(200, {{"redirect_url", "https://chatgpt.example/cb"}});
    });
    auto reply = view_and_confirm("oar_1");
    // Joined before the ASSERT below, which may leave the test early. Destroying a thread that is
    // still joinable ends the process.
    publisher.join();
    EXPECT_EQ(reply.status, 302u);
    auto sent = gw.requests_to(approve_path);
    ASSERT_EQ(sent.size(), 2u);
    // The retry reads the session again instead of repeating the first body. It happens within one
    // browser request, so the spent confirmation token is not needed a second time.
    EXPECT_EQ(sent[1].json["session_id"], "s-2");
    EXPECT_EQ(sent[1].json["session_token"], "tok-2");
}

TEST_F(OAuthConfirmation, A401WithNoNewSessionEndsIn503OrASecond401) {
    // The session goes away and none comes back within the ten pauses: 503, one request.
    gw.respond_with(approve_path, [&](const quarvel::testing::RecordedRequest&) {
        state->sessions->clear();
        return Answer(401);
    });
    auto gone = view_and_confirm("oar_1");
    EXPECT_EQ(gone.status, 503u);
    EXPECT_NE(gone.body.find("Agent 在线会话已经断开，请等待重新连接后重试。"), std::string::npos);
    // Without a session there is nothing to retry with, so the Gateway sees just the first
    // request.
    EXPECT_EQ(gw.count(approve_path), 1u);

    // The same session stays: it is tried again once, and a second 401 is the console's 401.
    state->sessions->publish(testing::session("s-1", "trusted", "tok-1"));
    gw.respond(approve_path, {401});
    // Drops the request from the first half, so the two counted below are the first try and its
    // retry.
    gw.clear_log();
    auto refused = view_and_confirm("oar_1");
    EXPECT_EQ(refused.status, 401u);
    EXPECT_NE(refused.body.find("Gateway 未接受 Agent 当前在线会话。"), std::string::npos);
    auto sent = gw.requests_to(approve_path);
    ASSERT_EQ(sent.size(), 2u);
    // The retry does not need a different session: s-1 is still published and is sent again. The
    // second 401 ends it, so there is no third request.
    EXPECT_EQ(sent[1].json["session_id"], "s-1");
}

}  // namespace
}  // namespace quarvel::agent
