/*
 * Runs the browser's side of connecting this device to ChatGPT. The landing handler renders a
 * confirmation page carrying a one-time token, and the page's form posts that token back with the
 * request id. The confirm handler uses up the token, posts the current session's credentials to
 * the Gateway, and turns the answer into a redirect or an error page. A 401 from the Gateway leads
 * to one more try after a wait for a new session. The handlers share the session store and the
 * token store through LocalOAuthState.
 */
#include "console/oauth_approval.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "config/clock_wait.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view msg_bad_host = "本机授权请求来源无效。";
constexpr std::string_view msg_bad_request_id = "授权请求无效。";
// Shown when a page cannot be rendered for lack of a session; msg_session_gone is for a
// confirmation that passed its token check and then found none.
constexpr std::string_view msg_no_session_on_page =
    "Agent 暂无已认证的在线会话。请稍候等待自动重连，再从 ChatGPT 发起新的连接请求。";
constexpr std::string_view msg_session_gone = "Agent 在线会话已经断开，请等待重新连接后重试。";
constexpr std::string_view msg_unreachable = "无法连接 Quarvel Gateway。";
constexpr std::string_view msg_bad_answer = "Gateway 返回了无效的授权结果。";
constexpr std::string_view msg_bad_redirect = "授权跳转地址无效。";

// The confirmation's Gateway answer, mapped to the console's status and message.
struct StatusMapping {
    unsigned status;
    std::string_view message;
};

// Expects a status that is not a success. A 401 arrives here only from the second attempt, since
// the first one is retried. Statuses without a case of their own become 503 when they are 5xx and
// 502 otherwise, so 500 gives 503 and 409 gives 502.
StatusMapping map_gateway_refusal(unsigned gateway_status) {
    switch (gateway_status) {
    case 400:
    case 404:
    case 410:
        return {400, "本次 ChatGPT 授权请求无效或已经过期。请关闭此页，回到 ChatGPT 重新发起连接。"};
    case 401:
        return {401,
                "Gateway 未接受 Agent 当前在线会话。请等待 Agent 恢复连接，再从 ChatGPT "
                "重新发起连接；已批准的设备无需重新安装。"};
    case 403: return {403, "当前设备无权完成此次授权操作。请检查设备权限，再从 ChatGPT 重新发起授权。"};
    case 429: return {429, "连接请求过于频繁。请稍后从 ChatGPT 重新发起授权，不要反复提交旧页面。"};
    default: break;
    }
    if (gateway_status >= 500 && gateway_status <= 599)
        return {503, "Quarvel Gateway 暂时不可用。请稍后从 ChatGPT 重新发起授权，设备无需重新安装。"};
    return {502, "Quarvel Gateway 无法完成本次授权。请返回 ChatGPT 重新发起连接。"};
}

// Kept apart from the fmt::format call below: the braces in its CSS would be read as replacement
// fields.
constexpr std::string_view confirmation_page_head = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>连接 ChatGPT · Quarvel</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;padding:24px;background:radial-gradient(ellipse at 50% 0%,#17376f 0%,#070b14 62%) #070b14;color:#f7f9fc;font-family:system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{width:100%;max-width:520px;padding:34px;border:1px solid rgba(96,140,220,.28);border-radius:22px;background:rgba(13,20,34,.96);box-shadow:0 30px 80px rgba(0,0,0,.55)}
.logo{display:flex;align-items:center;gap:12px;font-weight:780;font-size:19px}
.mark{width:38px;height:38px;border-radius:12px;background:#185adb;display:grid;place-items:center}
h1{margin:26px 0 10px;font-size:30px;line-height:1.25}
p{color:#aebbd1;line-height:1.6}
.device,.notice{margin:18px 0;padding:14px 16px;border:1px solid #22304a;border-radius:13px;background:#0a101d;color:#d9e4f5;font-size:14px;line-height:1.6}
.notice{border-color:#315ea8;background:#0d1b34;color:#cfe0ff}
.detail{margin-top:6px;font-size:11px;color:#718096;word-break:break-all}
button{width:100%;height:52px;margin-top:8px;border:0;border-radius:12px;background:linear-gradient(180deg,#2d71e8,#185adb);color:#fff;font-weight:700;font-size:16px;cursor:pointer}
.fine{margin:16px 0 0;font-size:12px;text-align:center;color:#718096}
</style>
</head>
<body>
<main>
<div class="logo"><span class="mark">Q</span>Quarvel</div>
<h1>连接 ChatGPT</h1>
<p>这台设备已经通过 Quarvel Agent 身份验证。确认后，Agent 会用当前已批准的设备会话完成绑定，不需要任何验证码。</p>
)";

// Builds the whole page as text. `refreshed` adds a notice asking the person to confirm again, for
// a form whose token was no longer accepted.
std::string render_confirmation_page(std::string_view host_name, std::string_view device_id,
                                     std::string_view request_id, std::string_view token, bool refreshed) {
    std::string page(confirmation_page_head);
    if (refreshed)
        page +=
            "<div class=\"notice\">Agent 已刷新本机授权状态。请再次确认即可，不需要返回 ChatGPT，也不需要任何验证码。"
            "</div>\n";
    // The request id comes from the browser and has had only its length and prefix checked, so it
    // must be escaped before it stands in an attribute. The token needs no escaping: it is a fixed
    // prefix followed by hex digits.
    page += fmt::format(
        "<div class=\"device\">已验证设备：<strong>{}</strong><div class=\"detail\">设备标识：{}</div></div>\n"
        "<form method=\"post\" action=\"http://127.0.0.1:28789/oauth/approve\">\n"
        "<input type=\"hidden\" name=\"request_id\" value=\"{}\">\n"
        "<input type=\"hidden\" name=\"csrf\" value=\"{}\">\n"
        "<button type=\"submit\">连接并返回 ChatGPT</button>\n"
        "</form>\n"
        "<p class=\"fine\">设备私钥不会离开本机。</p>\n"
        "</main>\n</body>\n</html>\n",
        local_html_escape(host_name), local_html_escape(device_id), local_html_escape(request_id), token);
    return page;
}

// After a 401: the store read at once and after each pause, until it holds a session other
// than the one the Gateway refused (an empty store is no change), at most 10 pauses.
asio::awaitable<void> wait_for_new_session(const LocalOAuthState& state, const std::string& refused_session_id) {
    // The store is read before the first pause and again after the tenth, so at most 11 reads.
    // Running out of pauses is not reported: the caller reads the store itself and goes on with
    // what it finds.
    for (int pauses = 0;; ++pauses) {
        auto current = state.sessions->current();
        if (current && current->session_id.str() != refused_session_id) co_return;
        if (pauses == 10) co_return;
        co_await wait_for(*state.clock, state.timing.console_session_wait_step);
    }
}

// Expects a success status. The body must be a JSON object with a string "redirect_url"; anything
// else becomes a 502 page, so the browser is not sent on with a missing target.
ConsoleResponse redirect_from_answer(const HttpResponse& answer) {
    auto parsed = json::parse_strict(answer.body);
    if (!parsed) return local_error_page(502, msg_bad_answer);
    auto reader = json::ObjectReader::of(*parsed, "struct LocalOAuthApprovalResponse");
    if (!reader) return local_error_page(502, msg_bad_answer);
    auto redirect_url = reader->required_string("redirect_url");
    if (!redirect_url) return local_error_page(502, msg_bad_answer);
    // The URL goes into a header line, where a carriage return or line feed could end the field
    // early and start another.
    if (!valid_header_value(*redirect_url)) return local_error_page(502, msg_bad_redirect);
    // A 302 over HTTP/1.1, marked no-store so that this one-time answer is not kept in a cache.
    ConsoleResponse response{http::status::found, 11};
    response.set(http::field::location, *redirect_url);
    response.set(http::field::cache_control, "no-store");
    return response;
}

}  // namespace

// Sizes are in bytes. The lower bound equals the prefix's length, so up to 92 bytes may follow
// "oar_". Their content is not looked at, which is why the page escapes the id.
bool valid_oauth_request_id(std::string_view request_id) {
    return request_id.size() >= 4 && request_id.size() <= 96 && request_id.starts_with(oauth_request_prefix);
}

bool valid_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xE4 would be negative and fail the < 0x20
        // test without this cast. Tab is allowed, and an empty value passes.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// Serves both the first visit and the fresh page after a rejected token. The id and the session
// are checked before a token is made, so a refused request adds nothing to the token store.
ConsoleResponse local_oauth_confirmation_page(const LocalOAuthState& state, const std::string& request_id,
                                              bool refreshed) {
    if (!valid_oauth_request_id(request_id)) return local_error_page(400, msg_bad_request_id);
    if (!state.sessions->current()) return local_error_page(503, msg_no_session_on_page);
    auto token = make_console_token(confirmation_token_prefix);
    // May drop earlier tokens: with 32 held, this call clears them before adding its own. A page
    // still open with a dropped token gets a refreshed page when it is submitted.
    state.confirmation_tokens->issue(token, request_id);
    auto response = html_page(render_confirmation_page(state.host_name, state.device_id, request_id, token, refreshed));
    response.set("x-content-type-options", "nosniff");
    response.set("content-security-policy", local_oauth_content_security_policy());
    return response;
}

// The origin check belongs to the handlers, because local_oauth_confirmation_page does not make it
// itself.
ConsoleResponse local_oauth_landing(const LocalOAuthState& state, const ConsoleRequest& request,
                                    const std::string& request_id) {
    if (!local_request_origin_ok(request)) return local_error_page(403, msg_bad_host);
    return local_oauth_confirmation_page(state, request_id, false);
}

// The parameters are references used after suspension, so the caller must keep them alive until
// the coroutine finishes. Origin and id are checked before the token is taken, so a request
// refused there does not use it up.
asio::awaitable<ConsoleResponse> local_oauth_confirm(const LocalOAuthState& state, const ConsoleRequest& request,
                                                     const std::string& request_id, const std::string& csrf) {
    if (!local_request_origin_ok(request)) co_return local_error_page(403, msg_bad_host);
    if (!valid_oauth_request_id(request_id)) co_return local_error_page(400, msg_bad_request_id);

    // The token is used up whatever follows; a stale or mismatched one gets a fresh page.
    auto issued_for = state.confirmation_tokens->take(csrf);
    // A token issued for "oar_a" but posted with "oar_b" ends here: it is gone, nothing is sent to
    // the Gateway, and the person gets a new page for "oar_b".
    if (!issued_for || *issued_for != request_id) co_return local_oauth_confirmation_page(state, request_id, true);

    for (int attempt = 1;; ++attempt) {
        // Read again on each attempt, so the second post carries the replacement session's id and
        // token. If the store is empty after the wait, the answer is 503.
        auto session = state.sessions->current();
        if (!session) co_return local_error_page(503, msg_session_gone);
        json::Json body = {{"request_id", request_id},
                           {"device_id", state.device_id},
                           {"session_id", session->session_id.str()},
                           {"session_token", session->session_token}};
        auto answer =
            co_await post_to_gateway(*state.client, state.gateway_origin, gateway::path::oauth_approve_from_device, body);
        // No answer at all ends the attempt at once; only a 401 is retried.
        if (!answer) co_return local_error_page(502, msg_unreachable);
        // The attempt check limits the loop to two posts. A second 401 falls through to the
        // mapping below.
        if (answer->status == 401 && attempt == 1) {
            // Held in this coroutine's frame, since wait_for_new_session takes it by reference and
            // reads it after each pause.
            const std::string refused = session->session_id.str();
            co_await wait_for_new_session(state, refused);
            continue;
        }
        if (gateway::is_success(answer->status)) co_return redirect_from_answer(*answer);
        // Reached by refusals other than the first 401. The Gateway's own body is not passed on;
        // the page shows the mapped text.
        const auto mapped = map_gateway_refusal(answer->status);
        co_return local_error_page(mapped.status, mapped.message);
    }
}

}  // namespace quarvel::agent
