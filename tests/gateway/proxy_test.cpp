// The client against a real proxy: tinyproxy on a free loopback port, tunnelling to a TLS
// fake Gateway.
#include <gtest/gtest.h>

#include "gateway/http_client.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/tiny_proxy.hpp"

namespace quarvel::agent {
namespace {

using testing::Answer;
using testing::FakeGateway;
using testing::TinyProxy;
using Outcome = Result<HttpResponse, TransportError>;
using namespace std::chrono_literals;

#define REQUIRE_TINYPROXY() \
    if (!TinyProxy::available()) GTEST_SKIP() << TinyProxy::missing_message()

std::shared_ptr<HttpClient> client_through(const FakeGateway& gw, std::string proxy_url, std::optional<std::string> no_proxy = {}) {
    auto options = gw.client_options();
    options.proxy = ProxyEnvironment{std::move(proxy_url), "https_proxy", std::move(no_proxy)};
    auto client = build_http_client(options);
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(HttpClientProxy, TunnelsHttpsThroughTheProxyAndKeepsTheTunnel) {
    REQUIRE_TINYPROXY();
    TinyProxy proxy;
    FakeGateway gw(FakeGateway::Mode::Tls);
    gw.respond("/v3/device/heartbeat", Answer(200, R"({"ok":true})"));
    auto client = client_through(gw, proxy.url());

    auto both = testing::run_async(1, [&]() -> boost::asio::awaitable<std::pair<Outcome, Outcome>> {
        auto first = co_await client->post_json(gw.url("/v3/device/heartbeat"), "{}");
        auto second = co_await client->post_json(gw.url("/v3/device/heartbeat"), "{}");
        co_return std::pair{std::move(first), std::move(second)};
    }());
    for (const auto* result : {&both.first, &both.second}) {
        ASSERT_TRUE(*result) << result->error().detail;
        EXPECT_EQ((*result)->status, 200u);
        EXPECT_EQ((*result)->body, R"({"ok":true})");
    }
    // One tunnel, asked for once, carried both requests.
    EXPECT_EQ(occurrences(proxy.log(), "CONNECT localhost:" + std::to_string(gw.port()) + " HTTP/1.1"), 1u) << proxy.log();
    EXPECT_EQ(gw.connections_accepted(), 1u);
    EXPECT_EQ(gw.count("/v3/device/heartbeat"), 2u);
}

TEST(HttpClientProxy, SendsTheProxyCredentialsAndFailsToConnectWithoutTheRightOnes) {
    REQUIRE_TINYPROXY();
    TinyProxy proxy(TinyProxy::Options{std::pair<std::string, std::string>{"agent", "s3cret"}});
    FakeGateway gw(FakeGateway::Mode::Tls);
    gw.respond("/v3/device/resume", Answer(200, "{}"));
    const std::string authority = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::string proxy_url;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"http://agent:s3cret@" + authority, true},
        {"http://agent:wrong-s3cret@" + authority, false},
        {"http://" + authority, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy_url);
        auto client = client_through(gw, c.proxy_url);
        auto result = testing::run_async(1, client->post_json(gw.url("/v3/device/resume"), "{}"));
        if (c.answered) {
            ASSERT_TRUE(result) << result.error().detail;
            EXPECT_EQ(result->status, 200u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(control_transport_failure("post resume", result.error()),
                  "post resume: transport_class=connect_failure io_kind=unavailable");
        EXPECT_NE(result.error().detail.find("the proxy refused CONNECT"), std::string::npos) << result.error().detail;
        EXPECT_EQ(result.error().detail.find("s3cret"), std::string::npos) << result.error().detail;
    }
    EXPECT_EQ(gw.count("/v3/device/resume"), 1u);
}

TEST(HttpClientProxy, NoProxyHostsAndPlainHttpGoDirect) {
    REQUIRE_TINYPROXY();
    TinyProxy proxy;
    FakeGateway tls(FakeGateway::Mode::Tls);
    FakeGateway plain;
    tls.respond("/v3/device/heartbeat", Answer(200, "{}"));
    plain.respond("/v3/device/heartbeat", Answer(200, "{}"));
    struct Case {
        const FakeGateway* gw;
        std::optional<std::string> no_proxy;
        bool through_proxy;
    };
    const std::vector<Case> cases = {
        {&tls, "localhost", false},
        {&tls, "example.org, .localhost", false},
        {&tls, "*", false},
        {&tls, "example.org", true},
        {&tls, std::nullopt, true},
        {&plain, std::nullopt, false},  // http_proxy is not read; plain requests never use the proxy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gw->url("/") + " NO_PROXY=" + c.no_proxy.value_or("(unset)"));
        const auto connects_before = occurrences(proxy.log(), "): CONNECT ");
        auto client = client_through(*c.gw, proxy.url(), c.no_proxy);
        auto result = testing::run_async(1, client->post_json(c.gw->url("/v3/device/heartbeat"), "{}"));
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(result->status, 200u);
        EXPECT_EQ(occurrences(proxy.log(), "): CONNECT ") - connects_before, c.through_proxy ? 1u : 0u) << proxy.log();
    }
}

TEST(HttpClientProxy, AProxyThatCannotReachTheGatewayIsAConnectFailure) {
    REQUIRE_TINYPROXY();
    TinyProxy proxy;
    FakeGateway gw(FakeGateway::Mode::Tls);
    const auto port = gw.port();
    gw.stop();  // the proxy's own connection is refused
    auto client = client_through(gw, proxy.url());
    auto result = testing::run_async(1, client->post_json("https://localhost:" + std::to_string(port) + "/v3/device/heartbeat", "{}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(transport_kind(result.error()), "connect") << result.error().detail;
}

}  // namespace
}  // namespace quarvel::agent
