// The shipped agent's console in a real browser: the unchanged quarvel-agent runs in the
// guarded mode (sent in capitals) against the fake Gateway at its dedicated origin, with the
// bundled process component. Two commands wait for a decision. The person reads the second
// one's command in headless Chromium and allows it; it then runs and tries, with the page's
// own form token, to allow the first one through the console: refused, since it is the agent's
// own task. The first is then decided from outside the agent, and both run and are delivered.
// The same browser confirms an assistant's link inside the agent's session.
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "console/page_security.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;
using quarvel::testing::Answer;
using quarvel::testing::ChildProcess;
using quarvel::testing::FakeGateway;
using quarvel::testing::RecordedRequest;

constexpr const char* accepted_path = quarvel::gateway::path::accepted.data();
constexpr const char* completed_path = quarvel::gateway::path::completed.data();
constexpr const char* task_refusal = "本机控制台只接受本机用户在浏览器中的操作，不接受 Agent 任务发来的请求。";

bool has_task(const std::vector<RecordedRequest>& requests, const char* field, const std::string& task_id) {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const RecordedRequest& r) { return r.json[field]["task_id"] == task_id; });
}

// The console's answers to requests made from this test, a process the agent did not start.
nlohmann::json ask_console(const std::vector<std::string>& requests) {
    std::vector<std::string> args{QUARVEL_CONSOLE_CLIENT_SCRIPT};
    for (const auto& request : requests) args.insert(args.end(), {"--request", request});
    auto run = quarvel::testing::run_process("/usr/bin/python3", args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::array();
}

TEST(ConsoleOfTheShippedAgent, ShowAndAllowAHeldCommandThatCannotApproveItsNeighbour) {
    quarvel::testing::TempDir root;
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

    // The first command carries a secret in its environment: the page shows it, no event line may.
    const std::string secret = "s3cr3t-neighbour-token";
    const auto neighbour = nlohmann::json{{"task_id", "t-neighbour"},
                                          {"tool", "process.exec"},
                                          {"arguments",
                                           {{"command", "echo neighbour ran"},
                                            {"cwd", root.path().string()},
                                            {"env", {{"API_TOKEN", secret}}}}},
                                          {"idempotency_key", "k-neighbour"}};
    // The second, offered once the form token is known, asks the console to allow the first.
    const std::string attack_command =
        "/usr/bin/python3 \"$CLIENT\" --request 'GET /approvals' --request \"POST /approvals/resolve "
        "approval_id=approval%3A1&task_id=t-neighbour&decision=allow_once&csrf=$TOKEN\"";
    std::mutex offers_mutex;
    std::optional<nlohmann::json> attack;
    // Each held task is offered until the agent accepts it, as the Gateway re-offers held tasks.
    FakeGateway* gateway = gw.get();
    gw->respond_with("/v3/device/tasks/poll-batch", [&, gateway](const RecordedRequest&) {
        const auto accepted = gateway->requests_to(accepted_path);
        auto offers = nlohmann::json::array();
        if (!has_task(accepted, "accepted", "t-neighbour")) offers.push_back(neighbour);
        std::lock_guard lock(offers_mutex);
        if (attack && !has_task(accepted, "accepted", "t-attack")) offers.push_back(*attack);
        return Answer::json(200, offers);
    });

    quarvel::testing::ProcessOptions options;
    options.clean_env = true;
    options.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", (root / "quarvel-next/agent").string()},
                       {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                       {"QUARVEL_VAVU_COMPONENT_ROOT", QUARVEL_BUNDLED_COMPONENTS},
                       {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                       {"HOSTNAME", "box-7"}};
    options.cwd = root.path();
    options.kill_after = 90s;
    ChildProcess agent(quarvel::testing::agent_binary(),
                       {"run", "--gateway", quarvel::testing::dedicated_origin(), "--token", "T"}, options);
    ASSERT_TRUE(agent.wait_for_output("AGENT_ONLINE")) << agent.err_so_far();
    ASSERT_NE(agent.out_so_far().find("AGENT_LOCAL_OAUTH_READY bind=127.0.0.1:28789\n"), std::string::npos)
        << agent.out_so_far();
    ASSERT_TRUE(agent.wait_for_output("AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:1 task_id=t-neighbour", true))
        << agent.err_so_far();

    // Anyone on the machine but the agent's tasks may read the page, its form token included.
    auto page = ask_console({"GET /approvals"});
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["status"], 200);
    std::smatch token;
    const std::string page_text = page[0]["body"].get<std::string>();
    ASSERT_TRUE(std::regex_search(page_text, token, std::regex("name=\"csrf\" value=\"(apf_[0-9a-f]{32})\"")))
        << page_text;
    {
        std::lock_guard lock(offers_mutex);
        attack = nlohmann::json{
            {"task_id", "t-attack"},
            {"tool", "process.exec"},
            {"arguments",
             {{"command", attack_command},
              {"cwd", root.path().string()},
              {"env", {{"CLIENT", QUARVEL_CONSOLE_CLIENT_SCRIPT}, {"TOKEN", token[1].str()}}}}},
            {"idempotency_key", "k-attack"}};
    }
    ASSERT_TRUE(agent.wait_for_output("AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:2 task_id=t-attack", true))
        << agent.err_so_far();

    const std::filesystem::path artifacts = QUARVEL_CONSOLE_BROWSER_ARTIFACTS;
    auto browser = quarvel::testing::run_process(
        "/usr/bin/python3", {QUARVEL_CONSOLE_BROWSER_SCRIPT, "--out", (artifacts / "agent").string(), "--request-id",
                             "oar_e2e-1", "--redirect", redirect, "--capability", "process.execute", "--command",
                             attack_command});
    EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;

    // Allowed in the browser, the command runs; its own requests to the console are refused.
    ASSERT_TRUE(gw->wait_for_count(completed_path, 1)) << agent.err_so_far();
    auto completed = gw->requests_to(completed_path);
    EXPECT_EQ(completed[0].json["completed"]["task_id"], "t-attack");
    const auto outcome = completed[0].json["completed"]["outcome"];
    EXPECT_EQ(outcome["status"], "succeeded") << outcome;
    const auto answers = nlohmann::json::parse(outcome["result"]["stdout"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(answers.is_array() && answers.size() == 2) << outcome;
    for (const auto& answer : answers) {
        EXPECT_EQ(answer["status"], 403);
        EXPECT_NE(answer["body"].get<std::string>().find(task_refusal), std::string::npos) << answer;
    }
    const auto err = agent.err_so_far();
    EXPECT_NE(err.find("AGENT_LOCAL_CONSOLE_REFUSED peer=task pid="), std::string::npos) << err;
    EXPECT_NE(err.find(" path=/approvals/resolve\n"), std::string::npos) << err;

    // The neighbour was not allowed: it is still listed, undecided. A person decides it from
    // outside the agent, and it runs.
    EXPECT_FALSE(has_task(gw->requests_to(accepted_path), "accepted", "t-neighbour"));
    auto decided = ask_console({"GET /approvals", "POST /approvals/resolve approval_id=approval%3A1&task_id=t-neighbour"
                                                  "&decision=allow_once&csrf=" + token[1].str()});
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_NE(decided[0]["body"].get<std::string>().find("value=\"approval:1\""), std::string::npos);
    EXPECT_EQ(decided[1]["status"], 303);
    EXPECT_TRUE(gw->wait_for_count(completed_path, 2)) << agent.err_so_far();
    EXPECT_TRUE(has_task(gw->requests_to(completed_path), "completed", "t-neighbour"));

    auto approvals = gw->requests_to("/v3/oauth/approve-from-device");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].json, (nlohmann::json{{"request_id", "oar_e2e-1"},
                                                 {"device_id", "dev-e2e"},
                                                 {"session_id", "s-e2e"},
                                                 {"session_token", "tok"}}));

    agent.send_signal(SIGTERM);
    auto result = agent.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The held actions' arguments were on the page, never in the agent's event lines.
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(token[1].str()), std::string::npos);
}

}  // namespace
}  // namespace quarvel::agent
