// The shipped agent's console in a real browser: the unchanged quarvel-agent runs in the
// guarded mode (sent in capitals) against the fake Gateway at its dedicated origin; a command
// it holds for a decision is allowed in headless Chromium, and the task then runs and is
// delivered. The same browser confirms an assistant's link inside the agent's session.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "console/page_security.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::Answer;
using quarvel::testing::ChildProcess;
using quarvel::testing::FakeGateway;
using quarvel::testing::RecordedRequest;

constexpr const char* accepted_path = "/v3/device/tasks/accepted";
constexpr const char* completed_path = "/v3/device/tasks/completed";

TEST(ConsoleOfTheShippedAgent, AllowAHeldCommandAndConfirmALinkInABrowser) {
    quarvel::testing::TempDir root;
    quarvel::testing::TestComponentRoot components;
    components.install("process", nlohmann::json::object(), nlohmann::json::parse(R"({
        "name":"process","version":"1.0.0","runtime":"process","entrypoint":"component",
        "capabilities":["process.execute"],
        "actions":[{"name":"exec","tool":"process.exec","capability":"process.execute"}]})"));

    auto gw = FakeGateway::at_dedicated_origin();
    const std::string redirect = std::string(connector_oauth_redirect_url()) + "?code=c-1";
    gw->respond("/v3/device/enroll", Answer::json(200, {{"device_id", "dev-e2e"}, {"credential_id", "c-1"}}));
    gw->respond("/v3/device/challenge", Answer::json(200, {{"nonce", "n-1"}}));
    gw->respond("/v3/device/connect", Answer::json(200, {{"session_id", "s-e2e"},
                                                         {"session_token", "tok"},
                                                         {"heartbeat_interval_ms", 500},
                                                         {"server_time_ms", 1},
                                                         // Any letter case: the agent reads it so.
                                                         {"security_mode", "GUARDED"}}));
    gw->respond("/v3/device/heartbeat", {200, ""});
    gw->respond("/v3/device/tasks/cancellations", {200, "[]"});
    gw->respond("/v3/device/tasks/local-approval-wait", {200, "{}"});
    gw->respond("/v3/device/tasks/rejected", {200, "{}"});
    gw->respond(accepted_path, {200, "{}"});
    gw->respond(completed_path, {200, ""});
    gw->respond("/v3/oauth/approve-from-device", Answer::json(200, {{"redirect_url", redirect}}));
    // The command is offered until the agent accepts it, as the Gateway re-offers a held task.
    const auto offer = nlohmann::json::array({{{"task_id", "t-held"},
                                               {"tool", "process.exec"},
                                               {"arguments", {{"command", "ls -l"}}},
                                               {"idempotency_key", "k-held"}}});
    FakeGateway* gateway = gw.get();
    gw->respond_with("/v3/device/tasks/poll-batch", [gateway, offer](const RecordedRequest&) {
        return gateway->count(accepted_path) == 0 ? Answer::json(200, offer) : Answer(200, "[]");
    });

    quarvel::testing::ProcessOptions options;
    options.clean_env = true;
    options.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", (root / "quarvel-next/agent").string()},
                       {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                       {"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()},
                       {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                       {"HOSTNAME", "box-7"}};
    options.cwd = root.path();
    options.kill_after = 60s;
    ChildProcess agent(quarvel::testing::agent_binary(),
                       {"run", "--gateway", quarvel::testing::dedicated_origin(), "--token", "T"}, options);
    ASSERT_TRUE(agent.wait_for_output("AGENT_ONLINE")) << agent.err_so_far();
    ASSERT_NE(agent.out_so_far().find("AGENT_LOCAL_OAUTH_READY bind=127.0.0.1:28789\n"), std::string::npos)
        << agent.out_so_far();
    ASSERT_TRUE(agent.wait_for_output("AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:1 task_id=t-held", true))
        << agent.err_so_far();

    const std::filesystem::path artifacts = QUARVEL_CONSOLE_BROWSER_ARTIFACTS;
    auto browser = quarvel::testing::run_process(
        "/usr/bin/python3", {QUARVEL_CONSOLE_BROWSER_SCRIPT, "--out", (artifacts / "agent").string(), "--request-id",
                             "oar_e2e-1", "--redirect", redirect, "--capability", "process.execute"});
    EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;

    // Allowed in the browser, the held command is accepted at its next offer, runs and is delivered.
    EXPECT_TRUE(gw->wait_for_count(completed_path, 1)) << agent.err_so_far();
    auto completed = gw->requests_to(completed_path);
    ASSERT_FALSE(completed.empty());
    EXPECT_EQ(completed[0].json["completed"]["task_id"], "t-held");
    EXPECT_EQ(completed[0].json["completed"]["outcome"]["status"], "succeeded");
    auto approvals = gw->requests_to("/v3/oauth/approve-from-device");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].json, (nlohmann::json{{"request_id", "oar_e2e-1"},
                                                 {"device_id", "dev-e2e"},
                                                 {"session_id", "s-e2e"},
                                                 {"session_token", "tok"}}));

    agent.send_signal(SIGTERM);
    auto result = agent.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace quarvel::agent
