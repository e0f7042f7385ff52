/*
 * Builds the console's answers and the checks that go with them, without keeping any state between
 * calls. HTML answers pass through one builder that sets the type and forbids caching; the error
 * page fills a fixed template and then overwrites the status. Framing protection is a separate
 * step on a finished answer, since it has to merge with a policy the page may already carry. The
 * Host check reads the request alone and compares it with the two fixed loopback values.
 */
#include "console/page_security.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace quarvel::agent {

namespace http = boost::beast::http;

#ifndef QUARVEL_CONNECTOR_OAUTH_REDIRECT_URL
#error "QUARVEL_CONNECTOR_OAUTH_REDIRECT_URL must be defined by the build"
#endif

std::string_view connector_oauth_redirect_url() { return QUARVEL_CONNECTOR_OAUTH_REDIRECT_URL; }

// One pass over the input, appending to a new string, so the ampersand of an entity just written
// is never read again. The reserve covers the plain length; text with escapes grows past it.
std::string local_html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool local_request_origin_ok(const ConsoleRequest& request) {
    auto [first, last] = request.equal_range(http::field::host);
    // Rejects a request with no Host field or with more than one, so the dereference below has
    // exactly one field to read.
    if (first == last || std::next(first) != last) return false;
    const std::string_view host(first->value().data(), first->value().size());
    // The port is part of the comparison and case counts: "localhost" alone and "LOCALHOST:28789"
    // both fail.
    return host == loopback_host_ip || host == loopback_host_name;
}

std::string local_oauth_content_security_policy() {
    // The redirect address is listed under form-action because browsers may apply that directive
    // to the redirect that answers a form post, not just to the form's first target.
    return fmt::format(
        "default-src 'none'; style-src 'unsafe-inline'; "
        "connect-src 'self' http://127.0.0.1:28789 http://localhost:28789; "
        "form-action http://127.0.0.1:28789 http://localhost:28789 {}; base-uri 'none'; frame-ancestors 'none'",
        connector_oauth_redirect_url());
}

namespace {

constexpr std::string_view error_page_template = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Quarvel</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;padding:24px;background:#070b14;color:#f7f9fc;font-family:system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{width:100%;max-width:560px;padding:32px;border:1px solid #22304a;border-radius:20px;background:#0d1422}
h1{margin:0 0 14px;font-size:28px;line-height:1.3}
p{margin:10px 0 0;color:#aebbd1;line-height:1.6}
</style>
</head>
<body>
<main>
<h1>Quarvel 本机验证未完成</h1>
<p>{message}</p>
<p>请根据上方具体原因恢复，已使用或过期的 ChatGPT 授权链接不能重复提交。</p>
</main>
</body>
</html>
)";

}  // namespace

ConsoleResponse html_page(std::string body) {
    ConsoleResponse response{http::status::ok, 11};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

ConsoleResponse local_error_page(unsigned status, std::string_view message) {
    std::string body(error_page_template);
    // A plain replace, because the braces in the page's CSS would be read as fields by fmt. The
    // template must keep its "{message}" marker: without it find gives npos and replace throws.
    body.replace(body.find("{message}"), std::string_view("{message}").size(), message);
    auto response = html_page(std::move(body));
    response.result(status);
    return response;
}

void forbid_framing(ConsoleResponse& response) {
    response.set(http::field::x_frame_options, "DENY");
    constexpr std::string_view directive = "frame-ancestors 'none'";
    const auto existing = response.find("content-security-policy");
    if (existing == response.end()) {
        response.set("content-security-policy", directive);
        return;
    }
    // One policy: the page's own directives, with any frame-ancestors of its own replaced by
    // ours, which then stands last.
    const std::string_view policy(existing->value().data(), existing->value().size());
    // Built as a separate string because `policy` points into the header that the final set
    // replaces. For example, "default-src 'none'; frame-ancestors 'self'" keeps its first part and
    // ends as "default-src 'none'; frame-ancestors 'none'". Empty parts, such as the one after a
    // trailing semicolon, are dropped.
    std::string merged;
    for (std::size_t at = 0; at <= policy.size();) {
        auto end = policy.find(';', at);
        if (end == std::string_view::npos) end = policy.size();
        auto part = policy.substr(at, end - at);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty() && !part.starts_with("frame-ancestors")) merged += std::string(part) + "; ";
        at = end + 1;
    }
    response.set("content-security-policy", merged + std::string(directive));
}

ConsoleResponse local_auth_error_page() { return local_error_page(400, "审批结果无效。"); }

ConsoleResponse plain_text(unsigned status, std::string text) {
    ConsoleResponse response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(text);
    return response;
}

ConsoleResponse empty_answer(unsigned status) { return ConsoleResponse{static_cast<http::status>(status), 11}; }

}  // namespace quarvel::agent
