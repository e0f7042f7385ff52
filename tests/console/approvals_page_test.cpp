// The approvals page and its decisions over real HTTP, with a broker the test fills: when
// the page exists, what it lists and how, and what each decision does to the broker.
#include <string>

#include <gtest/gtest.h>

#include "console_harness.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/manual_clock.hpp"

namespace quarvel::agent {
namespace {

using testing::ConsoleUnderTest;
using testing::form_encode;
using testing::Reply;

constexpr std::uint64_t now = 1'700'000'000'000;

protocol::ApprovalRequested approval(std::string id, std::string task, std::optional<std::string> scope,
                                     std::string reason = "write a file", std::uint64_t expires = now + 60'000) {
    return {*ApprovalId::create(std::move(id)), *TaskId::create(std::move(task)), *Capability::create("fs.write"),
            std::move(scope), std::move(reason), now - 1000, expires};
}

class ApprovalsPage : public ::testing::Test {
protected:
    std::shared_ptr<quarvel::testing::ManualClock> clock =
        std::make_shared<quarvel::testing::ManualClock>(1'700'000'000'000);
    std::shared_ptr<LocalOAuthState> state = make_state();
    std::unique_ptr<ConsoleUnderTest> console = std::make_unique<ConsoleUnderTest>(state);

    std::shared_ptr<LocalOAuthState> make_state() {
        clock->set(now);
        auto s = std::make_shared<LocalOAuthState>();
        s->device_id = "dev-1";
        s->sessions = std::make_shared<SessionStore>();
        s->sessions->publish(testing::session("s-1", "guarded"));
        s->broker = std::make_shared<SharedApprovalBroker>();
        s->clock = clock;
        return s;
    }
    void hold(const protocol::ApprovalRequested& request) { (*state->broker->lock())->register_approval(request); }
    std::optional<ApprovalDecision> decision_for_task(const std::string& task) {
        auto entry = (*state->broker->lock())->entry_for_task(*TaskId::create(task));
        return entry ? entry->decision : std::nullopt;
    }
    Reply decide(const std::string& approval_id, const std::string& decision, const std::string& csrf,
                 std::string_view host = "127.0.0.1:28789", const std::string& task_id = "task-1") {
        return console->post_form("/approvals/resolve", "approval_id=" + form_encode(approval_id) +
                                                            "&task_id=" + form_encode(task_id) +
                                                            "&decision=" + form_encode(decision) +
                                                            "&csrf=" + form_encode(csrf),
                                  host);
    }
};

// The hidden fields of the page's first form, decoded, as a browser would send them.
std::vector<std::pair<std::string, std::string>> first_form_fields(const std::string& page) {
    const auto unescape = [](std::string text) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        }
        return text;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    const auto end = page.find("</form>");
    const std::string marker = "<input type=\"hidden\" name=\"";
    for (auto at = page.find(marker); at != std::string::npos && at < end; at = page.find(marker, at + 1)) {
        const auto name_start = at + marker.size();
        const auto name_end = page.find('"', name_start);
        const auto value_start = page.find("value=\"", name_end) + 7;
        const auto value_end = page.find('"', value_start);
        fields.emplace_back(page.substr(name_start, name_end - name_start),
                            unescape(page.substr(value_start, value_end - value_start)));
    }
    return fields;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + name + "=" + form_encode(value);
    return body;
}

TEST_F(ApprovalsPage, ExistsOnlyInAGuardedSessionButTheHostCheckComesFirst) {
    hold(approval("approval:1", "task-1", std::nullopt));
    struct Case {
        const char* name;
        std::optional<std::string> mode;  // none: no session
        bool enabled;
    };
    // The mode is read in any letter case, as the run loop reads it when it puts it in force.
    const std::vector<Case> cases = {{"guarded", "guarded", true},  {"Guarded", "Guarded", true},
                                     {"GUARDED", "GUARDED", true},  {"trusted", "trusted", false},
                                     {"locked", "locked", false},   {"LOCKED", "LOCKED", false},
                                     {"not a mode", " guarded", false}, {"no session", std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode)
            state->sessions->publish(testing::session("s-1", *c.mode));
        else
            state->sessions->clear();
        auto page = console->get("/approvals");
        auto decided = decide("approval:1", "deny", state->approvals_form_token);
        if (c.enabled) {
            EXPECT_EQ(page.status, 200u);
            EXPECT_NE(page.body.find("value=\"approval:1\""), std::string::npos);
            EXPECT_EQ(decided.status, 303u);
            EXPECT_EQ(decision_for_task("task-1"), ApprovalDecision::Deny);
            (*state->broker->lock())->remove("approval:1");
            hold(approval("approval:1", "task-1", std::nullopt));
        } else {
            for (const auto& reply : {page, decided}) {
                EXPECT_EQ(reply.status, 404u);
                EXPECT_EQ(reply.body, "");
                EXPECT_EQ(reply.header("cache-control"), std::nullopt);
            }
            EXPECT_EQ(decision_for_task("task-1"), std::nullopt);
        }
        for (const auto& reply : {console->get("/approvals", "localhost:28790"),
                                  decide("approval:1", "deny", state->approvals_form_token, "localhost:28790")}) {
            EXPECT_EQ(reply.status, 403u);
            EXPECT_NE(reply.body.find("本机审批请求来源无效。"), std::string::npos);
        }
    }
    EXPECT_EQ(decision_for_task("task-1"), std::nullopt);
}

TEST_F(ApprovalsPage, ListsOpenApprovalsInIdTextOrderEscaped) {
    hold(approval("approval:2", "task-2", std::nullopt, "<b>rm</b> & \"more\""));
    hold(approval("approval:10", "task-10", "/srv/<app>"));
    hold(approval("approval:3", "task-3", std::nullopt, "expires now", now));
    hold(approval("approval:4", "task-4", std::nullopt, "decided"));
    (*state->broker->lock())->set_decision("approval:4", ApprovalDecision::Deny);

    auto reply = console->get("/approvals");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    const auto& page = reply.body;
    EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="2">)"), std::string::npos);
    EXPECT_NE(page.find("<title>本机审批 · Quarvel</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);

    const auto ten = page.find("value=\"approval:10\"");
    const auto two = page.find("value=\"approval:2\"");
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(ten, two);
    EXPECT_EQ(page.find("approval:3"), std::string::npos);  // expiry equal to now
    EXPECT_EQ(page.find("approval:4"), std::string::npos);  // decided

    const std::string token = state->approvals_form_token;
    EXPECT_NE(page.find(
                  "<section><h2>fs.write</h2><p>write a file</p><dl><dt>任务</dt><dd>task-10</dd><dt>范围</dt>"
                  "<dd>/srv/&lt;app&gt;</dd></dl><form method=\"post\" action=\"/approvals/resolve\">"
                  "<input type=\"hidden\" name=\"approval_id\" value=\"approval:10\">"
                  "<input type=\"hidden\" name=\"task_id\" value=\"task-10\">"
                  "<input type=\"hidden\" name=\"csrf\" value=\"" + token + "\"><div class=\"actions\">"
                  "<button class=\"primary\" name=\"decision\" value=\"allow_once\">仅允许本次</button>"
                  "<button name=\"decision\" value=\"allow_scope\">允许当前范围</button>"
                  "<button class=\"danger\" name=\"decision\" value=\"deny\">拒绝</button></div></form></section>"),
              std::string::npos)
        << page;
    // Without a scope: the placeholder and no scope button.
    const auto unscoped = page.substr(page.find("<section><h2>fs.write</h2><p>&lt;b&gt;rm"));
    EXPECT_TRUE(unscoped.starts_with("<section><h2>fs.write</h2><p>&lt;b&gt;rm&lt;/b&gt; &amp; &quot;more&quot;</p>"
                                     "<dl><dt>任务</dt><dd>task-2</dd><dt>范围</dt><dd>仅本次动作</dd>"));
    EXPECT_EQ(unscoped.find("allow_scope"), std::string::npos);
}

TEST_F(ApprovalsPage, EachEntryShowsTheActionItAllowsButNoEventLineDoes) {
    const std::string secret = "s3cr3t-token-value";
    quarvel::testing::CapturedEvents events;
    (*state->broker->lock())
        ->register_approval(approval("approval:1", "task-1", "/srv/app", "run a command"),
                            HeldAction{"process.exec", json::Json{{"command", "make -j4 test TOKEN=" + secret},
                                                                  {"cwd", "/srv/app"}}});
    hold(approval("approval:2", "task-2", std::nullopt, "without a recorded action"));

    auto page = console->get("/approvals").body;
    // The rows follow the task and the scope inside the one definition list.
    EXPECT_NE(page.find("<dl><dt>任务</dt><dd>task-1</dd><dt>范围</dt><dd>/srv/app</dd><dt>工具</dt>"
                        "<dd>process.exec</dd><dt>命令</dt><dd>make -j4 test TOKEN=" + secret +
                        "</dd><dt>工作目录</dt><dd>/srv/app</dd></dl>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<dl><dt>任务</dt><dd>task-2</dd><dt>范围</dt><dd>仅本次动作</dd></dl>"), std::string::npos);

    EXPECT_EQ(decide("approval:1", "allow_once", state->approvals_form_token).status, 303u);
    EXPECT_EQ(decision_for_task("task-1"), ApprovalDecision::AllowOnce);
    // Refused requests say so on stderr, still without the action.
    EXPECT_EQ(console->get("/approvals", "evil.example").status, 403u);
    EXPECT_EQ(events.out().find(secret), std::string::npos);
    EXPECT_EQ(events.err().find(secret), std::string::npos);
}

TEST_F(ApprovalsPage, EmptyListSectionAndPoisonedBroker) {
    auto empty = console->get("/approvals");
    EXPECT_NE(empty.body.find("<section><h2>暂无待审批动作</h2><p>守护模式下需要确认的写入、命令、Git 或 SSH "
                              "操作会显示在这里。</p></section>"),
              std::string::npos);

    hold(approval("approval:1", "task-1", std::nullopt));
    try {
        auto held = state->broker->lock();
        throw std::runtime_error("failed while holding the broker");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state->broker->is_poisoned());
    auto page = console->get("/approvals");
    EXPECT_EQ(page.status, 500u);
    EXPECT_NE(page.body.find("本机审批状态暂时不可用。"), std::string::npos);
    auto decided = decide("approval:1", "deny", state->approvals_form_token);
    EXPECT_EQ(decided.status, 404u);
    EXPECT_NE(decided.body.find("审批请求不存在或已经结束。"), std::string::npos);
}

TEST_F(ApprovalsPage, DecisionsAreCheckedThenRecorded) {
    const std::string token = state->approvals_form_token;
    std::string one_off = token;
    one_off.back() = one_off.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string approval_id;
        std::string decision;
        std::string csrf;
        unsigned status;
        std::string message;                    // for error pages
        std::optional<ApprovalDecision> recorded;  // the entry's decision afterwards
    };
    const std::vector<Case> cases = {
        {"token one byte off", "approval:1", "deny", one_off, 403, "本机审批会话已失效。", std::nullopt},
        {"empty token", "approval:1", "deny", "", 403, "本机审批会话已失效。", std::nullopt},
        {"token with an extra byte", "approval:1", "deny", token + "0", 403, "本机审批会话已失效。", std::nullopt},
        {"decision in other case", "approval:1", "Allow_Once", token, 400, "审批结果无效。", std::nullopt},
        {"unknown decision", "approval:1", "allow", token, 400, "审批结果无效。", std::nullopt},
        {"unknown approval", "approval:99", "deny", token, 404, "审批请求不存在或已经结束。", std::nullopt},
        {"allow once", "approval:1", "allow_once", token, 303, "", ApprovalDecision::AllowOnce},
        {"changed to deny", "approval:1", "deny", token, 303, "", ApprovalDecision::Deny},
        {"scope for an unscoped approval", "approval:1", "allow_scope", token, 303, "", ApprovalDecision::AllowScope},
    };
    hold(approval("approval:1", "task-1", std::nullopt));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = decide(c.approval_id, c.decision, c.csrf);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(decision_for_task("task-1"), c.recorded);
        if (c.status == 303) {
            EXPECT_EQ(reply.header("location"), "http://127.0.0.1:28789/approvals");
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_NE(reply.body.find("<p>" + c.message + "</p>"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.header("cache-control"), "no-store");
        }
    }
    // Claiming consumed it: a late decision finds nothing.
    (*state->broker->lock())->remove("approval:1");
    EXPECT_EQ(decide("approval:1", "deny", token).status, 404u);
    // Decided entries leave the list.
    hold(approval("approval:5", "task-5", std::nullopt));
    EXPECT_EQ(decide("approval:5", "deny", token, "127.0.0.1:28789", "task-5").status, 303u);
    EXPECT_EQ(console->get("/approvals").body.find("approval:5"), std::string::npos);
}

TEST_F(ApprovalsPage, AFormDecidesOnlyTheTaskItWasShownFor) {
    const std::string shown_task = "task \"A\" & <b>";
    hold(approval("approval:1", shown_task, std::nullopt));
    const auto stale = first_form_fields(console->get("/approvals").body);
    ASSERT_FALSE(stale.empty());

    // Two mode switches later the broker was emptied twice and numbering restarted: the same
    // approval id now stands for another task.
    (*state->broker->lock())->clear();
    hold(approval("approval:1", "task-B", std::nullopt));
    auto fields = stale;
    fields.emplace_back("decision", "allow_once");
    auto refused = console->post_form("/approvals/resolve", encode_form(fields));
    EXPECT_EQ(refused.status, 404u);
    EXPECT_NE(refused.body.find("<p>审批请求不存在或已经结束。</p>"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.header("cache-control"), "no-store");
    EXPECT_EQ(decision_for_task("task-B"), std::nullopt);
    EXPECT_NE(console->get("/approvals").body.find("<dd>task-B</dd>"), std::string::npos);

    // The page as it stands now decides task-B.
    auto current = first_form_fields(console->get("/approvals").body);
    current.emplace_back("decision", "allow_once");
    auto recorded = console->post_form("/approvals/resolve", encode_form(current));
    EXPECT_EQ(recorded.status, 303u);
    EXPECT_EQ(decision_for_task("task-B"), ApprovalDecision::AllowOnce);

    // The form shown for a task still decides that task, its id escaped in the page and read back.
    (*state->broker->lock())->clear();
    hold(approval("approval:1", shown_task, std::nullopt));
    fields = stale;
    fields.emplace_back("decision", "deny");
    EXPECT_EQ(console->post_form("/approvals/resolve", encode_form(fields)).status, 303u);
    EXPECT_EQ(decision_for_task(shown_task), ApprovalDecision::Deny);
}

}  // namespace
}  // namespace quarvel::agent
