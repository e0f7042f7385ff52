#include "console/approvals_page.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "authorization/approval_decision.hpp"
#include "config/security_mode.hpp"
#include "console/held_action_view.hpp"

namespace quarvel::agent {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view msg_bad_host = "本机审批请求来源无效。";
constexpr std::string_view msg_state_unavailable = "本机审批状态暂时不可用。";
constexpr std::string_view msg_stale_form = "本机审批会话已失效。";
constexpr std::string_view msg_not_found = "审批请求不存在或已经结束。";

constexpr std::string_view empty_list_section =
    "<section><h2>暂无待审批动作</h2><p>守护模式下需要确认的写入、命令、Git 或 SSH 操作会显示在这里。</p></section>";

constexpr std::string_view page_head = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta http-equiv="refresh" content="2">
<title>本机审批 · Quarvel</title>
<style>
:root{color-scheme:dark}
*{box-sizing:border-box}
body{margin:0;padding:28px;background:#070b14;color:#f7f9fc;font-family:system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{max-width:760px;margin:0 auto}
h1{margin:0 0 8px;font-size:28px}
h2{margin:0 0 8px;font-size:19px;word-break:break-all}
.lead,p{color:#aebbd1;line-height:1.55}
section{margin:14px 0;padding:20px;border:1px solid #22304a;border-radius:16px;background:#0d1422}
section>p:last-child{margin-bottom:0}
dl{display:grid;grid-template-columns:72px 1fr;gap:7px 10px;margin:12px 0 0;font-size:13px}
dt{color:#718096}
dd{margin:0;word-break:break-all;white-space:pre-wrap}
.actions{display:flex;flex-wrap:wrap;gap:10px;margin-top:18px}
button{padding:10px 14px;border:1px solid #33445f;border-radius:10px;background:#152036;color:#fff;font:inherit;font-size:14px;cursor:pointer}
button.primary{background:#185adb;border-color:#185adb}
button.danger{border-color:#713b46;color:#ffc7cf}
</style>
</head>
<body>
<main>
<h1>Quarvel 本机审批</h1>
<p class="lead">此页面仅监听本机回环地址。审批前请核对能力、任务和作用范围。</p>
)";

constexpr std::string_view page_tail = "</main>\n</body>\n</html>\n";

std::string render_section(const LocalApprovalEntry& entry, std::string_view form_token) {
    const auto& approval = entry.approval;
    const bool scoped = approval.scope.has_value();
    return fmt::format(
        "<section><h2>{}</h2><p>{}</p><dl><dt>任务</dt><dd>{}</dd><dt>范围</dt><dd>{}</dd>{}</dl>"
        "<form method=\"post\" action=\"/approvals/resolve\">"
        "<input type=\"hidden\" name=\"approval_id\" value=\"{}\">"
        "<input type=\"hidden\" name=\"task_id\" value=\"{}\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"{}\">"
        "<div class=\"actions\">"
        "<button class=\"primary\" name=\"decision\" value=\"allow_once\">仅允许本次</button>{}"
        "<button class=\"danger\" name=\"decision\" value=\"deny\">拒绝</button>"
        "</div></form></section>\n",
        local_html_escape(approval.capability.str()), local_html_escape(approval.reason),
        local_html_escape(approval.task_id.str()), local_html_escape(scoped ? *approval.scope : "仅本次动作"),
        entry.action ? held_action_rows(*entry.action) : std::string(), local_html_escape(approval.approval_id.str()),
        local_html_escape(approval.task_id.str()),
        local_html_escape(form_token),
        scoped ? "<button name=\"decision\" value=\"allow_scope\">允许当前范围</button>" : "");
}

}  // namespace

bool local_approvals_enabled(const LocalOAuthState& state) {
    auto session = state.sessions->current();
    if (!session) return false;
    // The mode the run loop put in force is this text as parsed, in any letter case.
    auto mode = parse_security_mode(session->security_mode);
    return mode && *mode == SecurityMode::Guarded;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Read through a volatile so the compiler cannot turn the loop into an early exit.
    volatile unsigned char result = difference;
    return result == 0;
}

ConsoleResponse local_approvals_page(const LocalOAuthState& state, const ConsoleRequest& request) {
    if (!local_request_origin_ok(request)) return local_error_page(403, msg_bad_host);
    if (!local_approvals_enabled(state)) return empty_answer(404);

    std::vector<LocalApprovalEntry> pending;
    {
        auto broker = state.broker->lock();
        if (!broker) return local_error_page(500, msg_state_unavailable);
        pending = (*broker)->pending_entries(state.clock->now_millis());
    }

    std::string page(page_head);
    for (const auto& entry : pending) page += render_section(entry, state.approvals_form_token);
    if (pending.empty()) page += std::string(empty_list_section) + "\n";
    page += page_tail;
    auto response = html_page(std::move(page));
    response.set("x-content-type-options", "nosniff");
    return response;
}

ConsoleResponse local_approval_resolve(const LocalOAuthState& state, const ConsoleRequest& request,
                                       const std::string& approval_id, const std::string& task_id,
                                       const std::string& decision, const std::string& csrf) {
    if (!local_request_origin_ok(request)) return local_error_page(403, msg_bad_host);
    if (!local_approvals_enabled(state)) return empty_answer(404);
    if (!constant_time_equal(csrf, state.approvals_form_token)) return local_error_page(403, msg_stale_form);
    auto chosen = parse_approval_decision(decision);
    if (!chosen) return local_auth_error_page();

    bool recorded = false;
    {
        auto broker = state.broker->lock();
        // A form decides only the task it was shown for; an id since given to another task is,
        // for this form, an approval that has ended.
        if (broker) recorded = (*broker)->set_decision_for_task(approval_id, task_id, *chosen);
    }
    if (!recorded) return local_error_page(404, msg_not_found);

    ConsoleResponse response{http::status::see_other, 11};
    response.set(http::field::location, "http://127.0.0.1:28789/approvals");
    return response;
}

}  // namespace quarvel::agent
