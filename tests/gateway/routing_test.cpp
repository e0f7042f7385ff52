#include <gtest/gtest.h>

#include "config/proxy_environment.hpp"
#include "gateway/http_client.hpp"
#include "gateway/routing.hpp"
#include "quarvel/testing/env_guard.hpp"

namespace quarvel::agent {
namespace {

using testing::EnvGuard;

TEST(ProxyEnvironment, ReadsTheVariablesAsLibcurlDoes) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        std::optional<std::string> https_proxy;
        std::string variable;
        std::optional<std::string> no_proxy;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, std::nullopt, "", std::nullopt},
        {"upper case alone", {{"HTTPS_PROXY", "http://upper:1"}, {"NO_PROXY", "up.example"}},
         "http://upper:1", "HTTPS_PROXY", "up.example"},
        {"lower case wins", {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"},
                             {"no_proxy", "low.example"}, {"NO_PROXY", "up.example"}},
         "http://lower:1", "https_proxy", "low.example"},
        {"an empty lower-case value still wins", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"},
                                                  {"no_proxy", ""}, {"NO_PROXY", "up.example"}},
         "", "https_proxy", ""},
        {"http_proxy is not for HTTPS", {{"http_proxy", "http://plain:1"}, {"HTTP_PROXY", "http://plain:2"}},
         std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY"})
            env.unset(name);
        for (const auto& [name, value] : c.set) env.set(name, value);
        const auto read = ProxyEnvironment::from_environment();
        EXPECT_EQ(read.https_proxy, c.https_proxy);
        EXPECT_EQ(read.https_proxy_variable, c.variable);
        EXPECT_EQ(read.no_proxy, c.no_proxy);
    }
}

TEST(HttpsProxy, ParsesTheProxyUrl) {
    struct Case {
        std::optional<std::string> value;
        bool proxied;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> authorization;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, "", 0, std::nullopt},
        {"", false, "", 0, std::nullopt},
        {"http://proxy.example:3128", true, "proxy.example", 3128, std::nullopt},
        {"proxy.example:8080", true, "proxy.example", 8080, std::nullopt},
        {"http://proxy.example", true, "proxy.example", 1080, std::nullopt},
        {"HTTP://[::1]:3128/", true, "::1", 3128, std::nullopt},
        // "user:p@ss", percent-encoded in the URL, sent decoded in Basic form.
        {"http://user:p%40ss@10.0.0.1:3128", true, "10.0.0.1", 3128, "Basic dXNlcjpwQHNz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ProxyEnvironment environment{c.value, "https_proxy", std::nullopt};
        auto proxy = https_proxy_from(environment);
        ASSERT_TRUE(proxy) << proxy.error();
        ASSERT_EQ(proxy->has_value(), c.proxied);
        if (!c.proxied) continue;
        EXPECT_EQ((*proxy)->host, c.host);
        EXPECT_EQ((*proxy)->port, c.port);
        EXPECT_EQ((*proxy)->authorization, c.authorization);
    }
}

TEST(HttpsProxy, AnUnusableProxyFailsTheBuildWithoutShowingItsValue) {
    struct Case {
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"socks5://user:secret@proxy:1080",
         "build HTTP client: HTTPS_PROXY: unsupported proxy scheme socks5; only http:// proxies are supported"},
        {"https://user:secret@proxy:443",
         "build HTTP client: HTTPS_PROXY: unsupported proxy scheme https; only http:// proxies are supported"},
        {"http://user:secret@proxy:99999", "build HTTP client: HTTPS_PROXY has an invalid port"},
        {"http://user:secret@", "build HTTP client: HTTPS_PROXY is not a proxy URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HttpClientOptions options;
        options.proxy = ProxyEnvironment{c.value, "HTTPS_PROXY", std::nullopt};
        auto client = build_http_client(options);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), c.error);
        EXPECT_EQ(client.error().find("secret"), std::string::npos);
    }
}

TEST(NoProxy, ExemptsTheHostsItNames) {
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"", "gw.example.com", 443, false},
        {"*", "gw.example.com", 443, true},
        {" * ", "10.1.2.3", 443, true},
        {"example.com", "example.com", 443, true},
        {"example.com", "gw.example.com", 443, true},
        {"example.com", "notexample.com", 443, false},
        {"example.com", "example.com.evil", 443, false},
        {".example.com", "gw.example.com", 443, true},
        {".example.com", "example.com", 443, true},
        {"example.com.", "gw.example.com", 443, true},
        {"EXAMPLE.com", "Gw.Example.COM", 443, true},
        {"example.com", "gw.example.com.", 443, true},
        {"other.org, example.com", "gw.example.com", 443, true},
        {"other.org example.com", "gw.example.com", 443, true},
        {"other.org,,", "gw.example.com", 443, false},
        {"example.com:443", "gw.example.com", 443, true},
        {"example.com:8443", "gw.example.com", 443, false},
        {"localhost,127.0.0.1", "127.0.0.1", 443, true},
        {"127.0.0.1", "127.0.0.2", 443, false},
        {"127.0.0.1:8443", "127.0.0.1", 443, false},
        {"10.0.0.0/8", "10.200.3.4", 443, true},
        {"10.0.0.0/8", "11.0.0.1", 443, false},
        {"10.0.0.0/33", "10.0.0.1", 443, false},
        {"::1", "::1", 443, true},
        {"[::1]:443", "::1", 443, true},
        {"fd00::/8", "fd12::5", 443, true},
        {"fd00::/8", "fe80::1", 443, false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", 443, false},
        {"127.0.0.1", "localhost", 443, false},
        {"*.example.com", "gw.example.com", 443, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("NO_PROXY=\"") + c.list + "\" host " + c.host);
        EXPECT_EQ(bypasses_proxy(c.list, c.host, c.port), c.bypass);
    }
}

TEST(Overrides, ParseOrFailTheBuild) {
    auto resolve = parse_resolve_override("Vavu.Example:443:127.0.0.1,[::1]");
    ASSERT_TRUE(resolve) << resolve.error();
    EXPECT_EQ(resolve->host, "vavu.example");
    EXPECT_EQ(resolve->port, 443);
    ASSERT_EQ(resolve->addresses.size(), 2u);
    EXPECT_EQ(resolve->addresses[1].to_string(), "::1");

    auto connect_to = parse_connect_to("vavu.example:443:127.0.0.1:8443");
    ASSERT_TRUE(connect_to) << connect_to.error();
    EXPECT_EQ(connect_to->connect_host, "127.0.0.1");
    EXPECT_EQ(connect_to->connect_port, 8443);
    auto any = parse_connect_to("::[::1]:");
    ASSERT_TRUE(any) << any.error();
    EXPECT_EQ(any->host, "");
    EXPECT_EQ(any->port, std::nullopt);
    EXPECT_EQ(any->connect_host, "::1");
    EXPECT_EQ(any->connect_port, std::nullopt);

    HttpClientOptions options;
    options.resolve_overrides = {"vavu.example:443:not-an-address"};
    auto client = build_http_client(options);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "build HTTP client: resolve override vavu.example:443:not-an-address: invalid address");
}

}  // namespace
}  // namespace quarvel::agent
