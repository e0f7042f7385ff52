// The console in a real browser: headless Chromium, driven through WebDriver, reads the
// command of a held action and approves it, sees that another site cannot frame the console,
// and confirms an assistant's link on the console served at 127.0.0.1:28789 (inside a private
// network namespace, where that port is free). Screenshots of every page are kept in the build
// tree for a person to look at.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "console/page_security.hpp"
#include "console_harness.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/process.hpp"

namespace quarvel::agent {
namespace {

using quarvel::testing::Answer;
using quarvel::testing::FakeGateway;

TEST(ConsoleInABrowser, ApproveAHeldActionThenConfirmALink) {
    FakeGateway gw;
    const std::string redirect = std::string(connector_oauth_redirect_url()) + "?code=c-1";
    gw.respond("/v3/oauth/approve-from-device", Answer::json(200, {{"redirect_url", redirect}}));

    auto state = std::make_shared<LocalOAuthState>();
    state->device_id = "dev-browser";
    state->host_name = "box-7";
    state->gateway_origin = gw.origin();
    state->sessions = std::make_shared<SessionStore>();
    state->sessions->publish(testing::session("s-1", "guarded", "tok-1"));
    state->broker = std::make_shared<SharedApprovalBroker>();
    state->client = *build_http_client(gw.client_options());
    const std::uint64_t now = system_clock()->now_millis();
    (*state->broker->lock())
        ->register_approval({*ApprovalId::create("approval:1"), *TaskId::create("task-1"),
                             *Capability::create("process.execute"), std::string("/srv/app"),
                             "component:process requires local approval for process.execute", now, now + 600'000},
                            HeldAction{"process.exec", json::Json{{"command", "make -j4 test"}, {"cwd", "/srv/app"}}});
    // The console runs inside this test, which also starts the browser: the agent whose tasks
    // the console refuses is a stand-in process here, so the browser is a person's.
    quarvel::testing::ChildProcess stand_in_agent("/bin/sleep", {"600"});
    state->task_scope.agent_pid = stand_in_agent.pid();
    {
        testing::ConsoleUnderTest console(state, "127.0.0.1:28789");
        const std::filesystem::path artifacts = QUARVEL_CONSOLE_BROWSER_ARTIFACTS;
        auto run = quarvel::testing::run_process(
            "/usr/bin/python3", {QUARVEL_CONSOLE_BROWSER_SCRIPT, "--out", artifacts.string(), "--request-id",
                                 "oar_browser-1", "--redirect", redirect, "--capability", "process.execute",
                                 "--command", "make -j4 test"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        // The console stops serving first, since its handlers read the client; then the client
        // goes while the console's executors it may still post to exist.
        console.stop();
        state->client.reset();
    }

    auto entry = (*state->broker->lock())->entry_for_task(*TaskId::create("task-1"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->decision, ApprovalDecision::AllowOnce);
    auto sent = gw.requests_to("/v3/oauth/approve-from-device");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["request_id"], "oar_browser-1");
    EXPECT_EQ(sent[0].json["session_id"], "s-1");
}

}  // namespace
}  // namespace quarvel::agent
