// The console's pure pieces: escaping, field decoding, the request id and header value
// rules, the confirmation token map, the token shape and the constant-time comparison.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "console/approvals_page.hpp"
#include "console/console_state.hpp"
#include "console/form_decoding.hpp"
#include "console/oauth_approval.hpp"
#include "console/page_security.hpp"

namespace quarvel::agent {
namespace {

// Calls the console's helper functions directly, with no server running, and compares their
// results with exact values. Decoding, request id and header value tests set accepted inputs
// beside refused ones, so a rule made looser or stricter shows up as a failing line.
// ConfirmationTokens is the piece that keeps state between calls, and its test depends on the
// order of issue and take. The policy and error page tests compare literal text, so a new wording
// or directive order has to be changed here too.
TEST(ConsolePieces, EscapingReplacesEachSpecialCharacterOnceAmpersandFirst) {
    EXPECT_EQ(local_html_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
    // Text that already looks like an entity is escaped again: the ampersand of "&lt;" becomes
    // "&amp;", and the browser then shows the four characters as they were given.
    EXPECT_EQ(local_html_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(local_html_escape("设备 ok"), "设备 ok");
}

TEST(ConsolePieces, UrlEncodedFields) {
    struct Case {
        const char* name;
        std::string encoded;
        std::vector<std::string> expected;  // empty: an error
        std::string error;
    };
    // Values come back in the order of the requested names, not of the input: "b=2&a=1" gives
    // {"1", "2"}. A name with an empty value counts as present, while a name that never appears is
    // an error.
    const std::vector<Case> cases = {
        {"plain", "b=2&a=1", {"1", "2"}, ""},
        {"plus and escapes", "a=x+y%2Bz%3C&b=%E5%AE%A1", {"x y+z<", "审"}, ""},
        {"unknown names ignored, empty pairs skipped", "z=9&&a=1&b=", {"1", ""}, ""},
        {"key without value", "a&b=2", {"", "2"}, ""},
        {"missing", "a=1", {}, "missing field `b`"},
        {"repeated", "a=1&b=2&a=3", {}, "duplicate field `a`"},
        {"bad escape", "a=%zz&b=1", {}, "invalid percent-encoding"},
        {"not UTF-8", "a=%FF&b=1", {}, "field `a` is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = decode_url_encoded(c.encoded, {"a", "b"});
        if (c.expected.empty()) {
            // ASSERT rather than EXPECT, because reading the error of a successful result, or the
            // value of a failed one, is not valid.
            ASSERT_FALSE(fields);
            EXPECT_EQ(fields.error(), c.error);
        } else {
            ASSERT_TRUE(fields) << fields.error();
            EXPECT_EQ(*fields, c.expected);
        }
    }
}

TEST(ConsolePieces, RequestIdRule) {
    EXPECT_FALSE(valid_oauth_request_id("oar"));
    EXPECT_TRUE(valid_oauth_request_id("oar_"));
    // The limit is 96 bytes with the prefix: 4 + 92 passes and 4 + 93 does not. The prefix alone
    // is enough, and its case matters.
    EXPECT_TRUE(valid_oauth_request_id("oar_" + std::string(92, 'x')));
    EXPECT_FALSE(valid_oauth_request_id("oar_" + std::string(93, 'x')));
    EXPECT_FALSE(valid_oauth_request_id("req_123456"));
    EXPECT_FALSE(valid_oauth_request_id("OAR_123456"));
}

TEST(ConsolePieces, HeaderValueRule) {
    EXPECT_TRUE(valid_header_value("https://chatgpt.example/cb?code=1&state=\t2"));
    EXPECT_TRUE(valid_header_value("https://例子.example/回调"));
    EXPECT_FALSE(valid_header_value("https://a.example/\nSet-Cookie: x=1"));
    EXPECT_FALSE(valid_header_value("https://a.example/\r"));
    // The explicit length 19 takes in the NUL after the 18 visible characters. Without it the
    // string would end before the NUL and the case would test a harmless value.
    EXPECT_FALSE(valid_header_value(std::string("https://a.example/\0", 19)));
    EXPECT_FALSE(valid_header_value("https://a.example/\x7f"));
}

TEST(ConsolePieces, TokensArePrefixedUuidHex) {
    const std::regex shape("ocf_[0-9a-f]{32}");
    auto a = make_console_token(confirmation_token_prefix);
    auto b = make_console_token(confirmation_token_prefix);
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
    // Version 4: the 13th hex digit is 4.
    EXPECT_EQ(a[4 + 12], '4');
}

TEST(ConsolePieces, ConfirmationTokensAreOneTimeAndEmptiedPast31) {
    ConfirmationTokens tokens;
    for (int i = 0; i < 32; ++i) tokens.issue("t" + std::to_string(i), "oar_" + std::to_string(i));
    EXPECT_EQ(tokens.size(), 32u);
    EXPECT_EQ(tokens.take("t5"), "oar_5");
    // Taking a token removes it, so 31 entries are left. Issuing t5 again brings the map back to
    // 32, which the next step needs to trigger the emptying.
    EXPECT_EQ(tokens.take("t5"), std::nullopt);
    tokens.issue("t5", "oar_5");
    // The 33rd token finds 32 entries and empties the map first.
    tokens.issue("t32", "oar_32");
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens.take("t0"), std::nullopt);
    EXPECT_EQ(tokens.take("t32"), "oar_32");
}

TEST(ConsolePieces, ConstantTimeEqualNeedsSameLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("apf_abc", "apf_abc"));
    EXPECT_FALSE(constant_time_equal("apf_abd", "apf_abc"));
    EXPECT_FALSE(constant_time_equal("apf_ab", "apf_abc"));
    // A length difference alone makes the result false, also when one side is empty. Two empty
    // strings do compare equal.
    EXPECT_FALSE(constant_time_equal("", "apf_abc"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(ConsolePieces, ContentSecurityPolicyDirectivesInOrder) {
    EXPECT_EQ(local_oauth_content_security_policy(),
              "default-src 'none'; style-src 'unsafe-inline'; "
              "connect-src 'self' http://127.0.0.1:28789 http://localhost:28789; "
              "form-action http://127.0.0.1:28789 http://localhost:28789 " +
                  std::string(connector_oauth_redirect_url()) + "; base-uri 'none'; frame-ancestors 'none'");
    // The address is placed in form-action because a confirmed form ends in a redirect to ChatGPT,
    // and some browsers apply form-action to redirects as well.
    EXPECT_TRUE(connector_oauth_redirect_url().starts_with("https://"));
}

TEST(ConsolePieces, ErrorPageCarriesStatusMessageAndNoStore) {
    auto page = local_error_page(503, "稍后再试。");
    EXPECT_EQ(page.result_int(), 503u);
    EXPECT_EQ(page[boost::beast::http::field::cache_control], "no-store");
    EXPECT_EQ(page[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    const auto& body = page.body();
    EXPECT_NE(body.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(body.find("<title>Quarvel</title>"), std::string::npos);
    EXPECT_NE(body.find("<h1>Quarvel 本机验证未完成</h1>\n<p>稍后再试。</p>\n"
                        "<p>请根据上方具体原因恢复，已使用或过期的 ChatGPT 授权链接不能重复提交。</p>"),
              std::string::npos);
    // The policy's default-src 'none' allows no script, so the page has to work without one.
    EXPECT_EQ(body.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::agent
