// The shipped quarvel-agent binary runs against a fake Gateway at the dedicated origin, as
// systemd runs it: it enrolls, comes online, heartbeats and polls, reconnects after a Gateway
// fault, feeds a real notification socket and drains to status 0 on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/component_runtime/write_fence.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/notify_socket.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::ChildProcess;
using testing::dedicated_origin;
using testing::FakeGateway;
using testing::NotifySocket;
using testing::ProcessOptions;
using testing::TempDir;

constexpr const char* heartbeat_path = quarvel::gateway::path::heartbeat.data();
constexpr const char* poll_path = quarvel::gateway::path::poll_batch.data();
constexpr const char* cancellations_path = quarvel::gateway::path::cancellations.data();

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// An isolated configuration with a private state directory and one installed component, and
// a Gateway that accepts the device and answers every session request.
class RunAtDedicatedOrigin : public ::testing::Test {
protected:
    TempDir root;
    fs::path state = root / "quarvel-next/agent";
    testing::TestComponentRoot components;
    std::unique_ptr<FakeGateway> gw = FakeGateway::at_dedicated_origin();

    void SetUp() override {
        components.install("files");
        gw->respond("/v3/device/enroll", Answer::json(200, {{"device_id", "dev-e2e"}, {"credential_id", "c-1"}}));
        gw->respond("/v3/device/challenge", Answer::json(200, {{"nonce", "n-1"}}));
        gw->respond("/v3/device/connect", Answer::json(200, {{"session_id", "s-e2e"},
                                                             {"session_token", "tok"},
                                                             {"heartbeat_interval_ms", 500},
                                                             {"server_time_ms", 1}}));
        gw->respond(heartbeat_path, {200, ""});
        gw->respond(cancellations_path, {200, "[]"});
        gw->respond(poll_path, {200, "[]"});
    }

    ProcessOptions options(std::map<std::string, std::string> extra = {}) const {
        ProcessOptions o;
        o.clean_env = true;
        o.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                     {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                     {"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()},
                     {"QUARVEL_VAVU_MAX_INFLIGHT", "6"},
                     {"QUARVEL_VAVU_PROCESS_CONCURRENCY", "3"},
                     {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                     {"HOSTNAME", "box-7"}};
        for (auto& [k, v] : extra) o.set_env[k] = v;
        o.cwd = root.path();
        o.kill_after = 30s;
        return o;
    }

    std::unique_ptr<ChildProcess> run(std::vector<std::string> extra_args = {},
                                      std::map<std::string, std::string> env = {}) const {
        std::vector<std::string> args = {"run", "--gateway", dedicated_origin(), "--token", "T"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return std::make_unique<ChildProcess>(testing::agent_binary(), args, options(std::move(env)));
    }
};

TEST_F(RunAtDedicatedOrigin, OnceEnrollsComesOnlineAndStopsWithoutPolling) {
    auto agent = run({"--once"});
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The console starts beside the loop: its line may come at any point, or not at all when
    // the run ends first.
    auto out = result.out;
    const std::string ready = "AGENT_LOCAL_OAUTH_READY bind=127.0.0.1:28789\n";
    if (auto at = out.find(ready); at != std::string::npos) out.erase(at, ready.size());
    EXPECT_EQ(out,
              "Device ID:\ndev-e2e\n\nGateway:\nhttps://vavu.quarvel.example\n"
              "AGENT_SECURITY_MODE mode=Trusted source=local-default\n"
              "AGENT_ONLINE device_id=dev-e2e session_id=s-e2e security_mode=trusted max_inflight=6 "
              "admission_limit=6 process_concurrency=3\n");
    EXPECT_EQ(result.err,
              "AGENT_CAPACITY_INIT adaptive=false hard_limit=6 admission_limit=6 process_concurrency=3 "
              "reason=disabled\n"
              "AGENT_EXECUTION_HEARTBEAT session_id=s-e2e ready=false running_tasks=0 queued_tasks=0\n"
              "AGENT_RESTART_RECONCILIATION sessions=0 recovered_completions=0 session_id=s-e2e\n"
              "AGENT_EXECUTION_HEARTBEAT session_id=s-e2e ready=true running_tasks=0 queued_tasks=0\n");
    EXPECT_EQ(gw->count(poll_path), 0u);
    EXPECT_TRUE(fs::exists(state / "enrollment.json"));
}

TEST_F(RunAtDedicatedOrigin, ServesTheSessionAndDrainsOnSigtermWhileASecondSignalChangesNothing) {
    // The drain's heartbeats are slow, so the second signal arrives while the agent drains.
    gw->respond_with(heartbeat_path, [](const testing::RecordedRequest& request) {
        bool ready = request.json["heartbeat"]["execution"]["ready"] == true;
        return ready ? Answer(200, "") : Answer(200, "").after(400ms);
    });
    auto agent = run();
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE"));
    EXPECT_TRUE(gw->wait_for_count(heartbeat_path, 1));
    EXPECT_TRUE(gw->wait_for_count(poll_path, 2));
    EXPECT_TRUE(gw->wait_for_count(cancellations_path, 2));

    agent->send_signal(SIGTERM);
    ASSERT_TRUE(agent->wait_for_output("AGENT_DRAINING", true));
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(occurrences(result.err, "AGENT_SHUTDOWN_REQUESTED\n"), 1u) << result.err;
    EXPECT_NE(result.err.find("AGENT_DRAINING session_id=s-e2e running_tasks=0 queued_tasks=0\n"),
              std::string::npos);
    EXPECT_NE(result.err.find("AGENT_DRAINED session_id=s-e2e\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("AGENT_EXECUTION_HEARTBEAT session_id=s-e2e ready=true running_tasks=0 "
                              "queued_tasks=0\n"),
              std::string::npos);

    // The last request is the final heartbeat, reporting not ready.
    auto log = gw->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().path, heartbeat_path);
    EXPECT_EQ(log.back().json["heartbeat"]["execution"]["ready"], false);
}

TEST_F(RunAtDedicatedOrigin, AnOfferedEchoTaskComesBackAsAStoredThenDeliveredCompletion) {
    gw->respond_sequence(poll_path, {Answer::json(200, nlohmann::json::array({{{"task_id", "t-e2e"},
                                                                               {"tool", "agent.echo"},
                                                                               {"arguments", {{"n", 1}}},
                                                                               {"idempotency_key", "k-e2e"}}})),
                                     {200, "[]"}});
    gw->respond("/v3/device/tasks/accepted", {200, ""});
    const auto journal = state / "pending-completions" / "742d653265.json";  // "t-e2e" in hex
    std::atomic<bool> stored_before_post{false};
    gw->respond_with("/v3/device/tasks/completed", [&](const testing::RecordedRequest&) {
        stored_before_post = fs::exists(journal);
        return Answer(200, "");
    });
    auto agent = run();
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/completed", 1));
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(stored_before_post);
    EXPECT_FALSE(fs::exists(journal));
    auto completed = gw->requests_to("/v3/device/tasks/completed").at(0).json["completed"];
    EXPECT_EQ(completed, nlohmann::json::parse(
                             R"({"task_id":"t-e2e","outcome":{"status":"succeeded","result":{"echo":{"n":1}}}})"));
}

TEST_F(RunAtDedicatedOrigin, ReconnectsWithBackoffAfterAGatewayFault) {
    gw->respond_sequence("/v3/device/challenge", {{500, "down"}, Answer::json(200, {{"nonce", "n-2"}})});
    auto agent = run();
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE"));
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result.err, m,
                                  std::regex("Gateway challenge rejected \\(500 Internal Server Error\\)\n"
                                             "AGENT_RECONNECT_BACKOFF attempt=1 delay_ms=(\\d+)\n")))
        << result.err;
    EXPECT_GE(std::stoul(m[1]), 1000u);
    EXPECT_LE(std::stoul(m[1]), 2000u);
    EXPECT_EQ(gw->count("/v3/device/connect"), 1u);
}

TEST_F(RunAtDedicatedOrigin, FeedsTheWatchdogThroughPathAndAbstractSockets) {
    for (std::string name : {(root / "notify.sock").string(), std::string("@quarvel-e2e-notify")}) {
        SCOPED_TRACE(name);
        NotifySocket socket(name);
        auto agent = run({}, {{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "3000000"}});
        EXPECT_EQ(socket.receive(), "WATCHDOG=1");
        EXPECT_EQ(socket.receive(), "WATCHDOG=1");
        agent->send_signal(SIGTERM);
        auto result = agent->wait();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err.find("AGENT_WATCHDOG"), std::string::npos) << result.err;
    }
}

TEST_F(RunAtDedicatedOrigin, WatchdogMeantForAnotherProcessStaysSilent) {
    NotifySocket socket((root / "notify.sock").string());
    auto agent = run({}, {{"NOTIFY_SOCKET", socket.name()}, {"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", "1"}});
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE"));
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The agent has stopped: anything it had sent would be waiting in the socket.
    EXPECT_TRUE(socket.empty());
    EXPECT_EQ(result.err.find("AGENT_WATCHDOG"), std::string::npos);
}

TEST_F(RunAtDedicatedOrigin, BundledProcessComponentRunsACommandAndEndsACancelledOne) {
    // The tool's scope argument is the working directory: an offer must name one.
    const auto cwd = root.path().string();
    const nlohmann::json offers = nlohmann::json::array(
        {{{"task_id", "t-run"}, {"tool", "process.exec"}, {"arguments", {{"command", "echo ran"}, {"cwd", cwd}}},
          {"idempotency_key", "k-run"}},
         {{"task_id", "t-long"},
          {"tool", "process.exec"},
          {"arguments", {{"command", "sleep 30"}, {"cwd", cwd}, {"timeout_ms", 60000}}},
          {"idempotency_key", "k-long"}}});
    gw->respond_sequence(poll_path, {Answer::json(200, offers), {200, "[]"}});
    gw->respond("/v3/device/tasks/accepted", {200, ""});
    gw->respond("/v3/device/tasks/completed", {200, ""});
    // Like a Gateway, the fake lists the long task for cancellation, once the short one has come
    // back, until its outcome arrives: a cancel that comes before the command runs finds nothing.
    gw->respond_with(cancellations_path, [this](const testing::RecordedRequest&) {
        const auto done = gw->requests_to("/v3/device/tasks/completed");
        const bool long_done = std::any_of(done.begin(), done.end(), [](const testing::RecordedRequest& r) {
            return r.json["completed"]["task_id"] == "t-long";
        });
        return !done.empty() && !long_done ? Answer(200, R"(["t-long"])") : Answer(200, "[]");
    });
    auto agent = run({}, {{"QUARVEL_VAVU_COMPONENT_ROOT", QUARVEL_BUNDLED_COMPONENTS}});
    gw->respond("/v3/device/tasks/rejected", {200, ""});
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/completed", 2)) << agent->err_so_far();
    for (const auto& r : gw->requests_to("/v3/device/tasks/rejected")) ADD_FAILURE() << "rejected: " << r.body;
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::map<std::string, nlohmann::json> outcomes;
    for (const auto& r : gw->requests_to("/v3/device/tasks/completed"))
        outcomes[r.json["completed"]["task_id"]] = r.json["completed"]["outcome"];
    EXPECT_EQ(outcomes["t-run"]["status"], "succeeded") << outcomes["t-run"];
    EXPECT_EQ(outcomes["t-run"]["result"]["stdout"], "ran\n");
    EXPECT_EQ(outcomes["t-long"]["status"], "failed") << outcomes["t-long"];
    EXPECT_EQ(outcomes["t-long"]["error"]["code"], "cancelled");
    EXPECT_EQ(occurrences(result.err, "Agent process cancellation signal failed"), 0u) << result.err;
}

TEST_F(RunAtDedicatedOrigin, BundledFilesystemComponentReadsAndWritesOnlyInsideTheWriteRoots) {
    const auto work = root.make_subdir("work");
    testing::write_file(work / "notes.txt", "old");
    testing::write_file(root / "outside.txt", "keep");
    auto offer = [](const std::string& id, const std::string& tool, nlohmann::json arguments) {
        return nlohmann::json{{"task_id", id}, {"tool", tool}, {"arguments", std::move(arguments)}, {"idempotency_key", "k-" + id}};
    };
    const nlohmann::json offers = nlohmann::json::array(
        {offer("t-read", "fs.read", {{"path", (root / "outside.txt").string()}}),
         offer("t-write", "fs.write", {{"path", (work / "notes.txt").string()}, {"content", "new"}}),
         offer("t-escape", "fs.write", {{"path", (root / "outside.txt").string()}, {"content", "lost"}})});
    gw->respond_sequence(poll_path, {Answer::json(200, offers), {200, "[]"}});
    gw->respond("/v3/device/tasks/accepted", {200, ""});
    gw->respond("/v3/device/tasks/rejected", {200, ""});
    gw->respond("/v3/device/tasks/completed", {200, ""});
    auto agent = run({}, {{"QUARVEL_VAVU_COMPONENT_ROOT", QUARVEL_BUNDLED_COMPONENTS},
                          {"QUARVEL_VAVU_WRITE_ROOTS", work.string()}});
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/completed", 2)) << agent->err_so_far();
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/rejected", 1)) << agent->err_so_far();
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::map<std::string, nlohmann::json> outcomes;
    for (const auto& r : gw->requests_to("/v3/device/tasks/completed"))
        outcomes[r.json["completed"]["task_id"]] = r.json["completed"]["outcome"];
    EXPECT_EQ(outcomes["t-read"]["result"]["content"], "keep") << outcomes["t-read"];
    EXPECT_EQ(outcomes["t-write"]["status"], "succeeded") << outcomes["t-write"];
    EXPECT_EQ(testing::read_file(work / "notes.txt"), "new");
    // Outside every write root the agent refuses the offer; the component never sees it.
    EXPECT_EQ(gw->requests_to("/v3/device/tasks/rejected").at(0).json["rejected"]["task_id"], "t-escape");
    EXPECT_EQ(testing::read_file(root / "outside.txt"), "keep");
}

TEST_F(RunAtDedicatedOrigin, WithTheWriteFenceOnCommandsWriteOnlyInsideTheWriteRoots) {
    if (component_runtime::probe_landlock().abi < 1)
        GTEST_SKIP() << "this kernel offers no Landlock: the real fence cannot be tested here";
    const auto work = root.make_subdir("work");
    testing::write_file(root / "outside.txt", "keep");
    auto exec = [&](const std::string& id, const std::string& command) {
        return nlohmann::json{{"task_id", id},
                              {"tool", "process.exec"},
                              {"arguments", {{"command", command}, {"cwd", work.string()}}},
                              {"idempotency_key", "k-" + id}};
    };
    const nlohmann::json offers = nlohmann::json::array(
        {exec("t-inside", "echo made > " + (work / "made.txt").string()),
         exec("t-outside", "$(printf rm) -f " + (root / "outside.txt").string())});
    gw->respond_sequence(poll_path, {Answer::json(200, offers), {200, "[]"}});
    gw->respond("/v3/device/tasks/accepted", {200, ""});
    gw->respond("/v3/device/tasks/rejected", {200, ""});
    gw->respond("/v3/device/tasks/completed", {200, ""});
    auto agent = run({}, {{"QUARVEL_VAVU_COMPONENT_ROOT", QUARVEL_BUNDLED_COMPONENTS},
                          {"QUARVEL_VAVU_WRITE_ROOTS", work.string()},
                          {"QUARVEL_VAVU_WRITE_FENCE", "on"}});
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/completed", 2)) << agent->err_so_far();
    for (const auto& r : gw->requests_to("/v3/device/tasks/rejected")) ADD_FAILURE() << "rejected: " << r.body;
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("AGENT_WRITE_FENCE_ENABLED landlock_abi="), std::string::npos) << result.out;

    std::map<std::string, nlohmann::json> outcomes;
    for (const auto& r : gw->requests_to("/v3/device/tasks/completed"))
        outcomes[r.json["completed"]["task_id"]] = r.json["completed"]["outcome"];
    EXPECT_EQ(outcomes["t-inside"]["result"]["exit_code"], 0) << outcomes["t-inside"];
    EXPECT_EQ(testing::read_file(work / "made.txt"), "made\n");
    EXPECT_NE(outcomes["t-outside"]["result"]["exit_code"], 0) << outcomes["t-outside"];
    EXPECT_NE(outcomes["t-outside"]["result"]["stderr"].get<std::string>().find("Permission denied"),
              std::string::npos)
        << outcomes["t-outside"];
    EXPECT_EQ(testing::read_file(root / "outside.txt"), "keep");
}

TEST_F(RunAtDedicatedOrigin, AWriteFenceSettingThatIsNeitherOnNorOffStopsTheStart) {
    auto agent = run({}, {{"QUARVEL_VAVU_WRITE_FENCE", "maybe"}});
    auto result = agent->wait();
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("invalid QUARVEL_VAVU_WRITE_FENCE \"maybe\"; expected on or off"), std::string::npos)
        << result.err;
    EXPECT_TRUE(gw->requests_to(poll_path).empty());
}

TEST_F(RunAtDedicatedOrigin, BundledGitComponentReportsARepositorysStatus) {
    const auto repo = root.make_subdir("repo");
    testing::ProcessOptions quiet;
    quiet.cwd = repo;
    ASSERT_EQ(testing::run_process("/usr/bin/git", {"init", "-q", "-b", "main"}, quiet).exit_code, 0);
    testing::write_file(repo / "new.txt", "x");
    gw->respond_sequence(poll_path, {Answer::json(200, nlohmann::json::array({{{"task_id", "t-git"},
                                                                             {"tool", "git.status"},
                                                                             {"arguments", {{"project", repo.string()}}},
                                                                             {"idempotency_key", "k-git"}}})),
                                     {200, "[]"}});
    gw->respond("/v3/device/tasks/accepted", {200, ""});
    gw->respond("/v3/device/tasks/completed", {200, ""});
    auto agent = run({}, {{"QUARVEL_VAVU_COMPONENT_ROOT", QUARVEL_BUNDLED_COMPONENTS}});
    EXPECT_TRUE(gw->wait_for_count("/v3/device/tasks/completed", 1)) << agent->err_so_far();
    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto outcome = gw->requests_to("/v3/device/tasks/completed").at(0).json["completed"]["outcome"];
    EXPECT_EQ(outcome["status"], "succeeded") << outcome;
    EXPECT_EQ(outcome["result"]["branch"], "main");
    EXPECT_EQ(outcome["result"]["entries"], nlohmann::json::parse(R"([{"path":"new.txt","kind":"untracked"}])"));
}

}  // namespace
}  // namespace quarvel::agent
