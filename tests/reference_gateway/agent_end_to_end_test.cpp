// The shipped agent, unchanged, against the reference Gateway at the dedicated origin: it
// enrolls with a token, takes echo and component tasks, refuses a tool it does not have,
// delivers every outcome, and drains on SIGTERM.
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/certificates.hpp"
#include "gateway/server.hpp"
#include "gateway/store.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/test_component.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {
namespace {

namespace fs = std::filesystem;
using gateway::Json;
using ::testing::HasSubstr;

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        ADD_FAILURE() << name << " is unset: this suite runs inside run-isolated";
        return {};
    }
    return value;
}

class AgentAgainstReferenceGateway : public ::testing::Test {
protected:
    TempDir root{"quarvel-reference-e2e"};
    fs::path db = root / "gateway.db";
    fs::path state = root / "quarvel-next/agent";
    std::unique_ptr<gateway::Server> server;
    std::optional<gateway::Store> store;
    TestComponentRoot components;

    void SetUp() override {
        // The namespace trusts exactly this CA; the Gateway's certificate is signed by it.
        gateway::KeyAndCertificate ca{read_file(required_env("QUARVEL_TEST_CA_CERT")),
                                      read_file(required_env("QUARVEL_TEST_CA_KEY"))};
        auto leaf = gateway::make_server_certificate({QUARVEL_TEST_GATEWAY_HOST}, ca, 1);
        ASSERT_TRUE(leaf) << leaf.error();
        gateway::ServerOptions options;
        options.port = QUARVEL_TEST_GATEWAY_PORT;
        options.certificate_chain_pem = leaf->certificate_pem;
        options.private_key_pem = leaf->private_key_pem;
        options.watch_interval = std::chrono::milliseconds(5);
        options.log_requests = false;
        auto started = gateway::Server::start(db, options);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto opened = gateway::Store::open(db);
        ASSERT_TRUE(opened) << opened.error();
        store.emplace(std::move(*opened));
    }

    std::uint64_t now() const { return gateway::system_wall_clock()(); }

    std::unique_ptr<ChildProcess> run_agent_with(const std::string& token) {
        ProcessOptions o;
        o.clean_env = true;
        o.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                     {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                     {"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()},
                     {"QUARVEL_VAVU_ADAPTIVE_CAPACITY", "off"},
                     {"HOSTNAME", "box-e2e"}};
        o.cwd = root.path();
        o.kill_after = std::chrono::seconds(60);
        return std::make_unique<ChildProcess>(agent_binary(),
                                              std::vector<std::string>{"run", "--gateway", QUARVEL_TEST_GATEWAY_ORIGIN,
                                                                       "--token", token},
                                              o);
    }

    // The task once it is final; a safety net bounds the wait.
    Json wait_final(const std::string& task_id) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto task = store->show_task(task_id);
            if (!task) return Json();
            const auto& s = task->at("state");
            if (s == "completed" || s == "rejected" || s == "cancelled" || std::chrono::steady_clock::now() > limit)
                return *task;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

TEST_F(AgentAgainstReferenceGateway, EnrollsRunsEchoAndComponentTasksRefusesAnUnknownToolAndDrains) {
    // A file-reading component: its capability is one every security mode allows.
    Json manifest = test_component_manifest("filesystem");
    manifest["capabilities"] = Json::array({"fs.read"});
    manifest["actions"] = Json::array({Json{{"name", "read"}, {"tool", "fs.read"}, {"capability", "fs.read"}}});
    components.install("filesystem", Json{{"result", {{"read", 3}}}}, manifest);
    auto token = store->create_token(false, 0, now());
    ASSERT_TRUE(token);
    auto agent = run_agent_with(*token);
    ASSERT_TRUE(agent->wait_for_output("AGENT_ONLINE")) << agent->err_so_far();

    auto devices = store->list_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    const std::string device_id = devices->at(0).at("device_id").get<std::string>();
    EXPECT_EQ(devices->at(0).at("hostname"), "box-e2e");
    EXPECT_THAT(agent->out_so_far(), HasSubstr("Device ID:\n" + device_id + "\n"));

    std::vector<std::pair<std::string, Json>> echoes;
    for (int i = 0; i < 3; ++i) {
        Json arguments{{"n", i}, {"text", "hello"}};
        auto id = store->submit_task(gateway::NewTask{device_id, "agent.echo", arguments, std::nullopt}, now());
        ASSERT_TRUE(id);
        echoes.emplace_back(*id, arguments);
    }
    auto component = store->submit_task(gateway::NewTask{device_id, "fs.read", Json{{"path", "/etc/hostname"}}, std::nullopt}, now());
    ASSERT_TRUE(component);
    auto unknown = store->submit_task(gateway::NewTask{device_id, "no.such.tool", Json::object(), std::nullopt}, now());
    ASSERT_TRUE(unknown);

    for (const auto& [id, arguments] : echoes) {
        SCOPED_TRACE(id);
        Json task = wait_final(id);
        EXPECT_EQ(task.at("state"), "completed");
        EXPECT_EQ(task.at("outcome"), (Json{{"status", "succeeded"}, {"result", {{"echo", arguments}}}}));
    }
    Json ran = wait_final(*component);
    EXPECT_EQ(ran.at("state"), "completed") << ran.dump();
    EXPECT_EQ(ran.at("outcome"), (Json{{"status", "succeeded"}, {"result", {{"read", 3}}}}));
    Json refused = wait_final(*unknown);
    EXPECT_EQ(refused.at("state"), "rejected");
    EXPECT_FALSE(refused.at("rejection").at("code").get<std::string>().empty());

    agent->send_signal(SIGTERM);
    auto result = agent->wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("AGENT_DRAINED session_id="));
    // Nothing was left undelivered.
    EXPECT_TRUE(!fs::exists(state / "pending-completions") || fs::is_empty(state / "pending-completions"));
}

}  // namespace
}  // namespace quarvel::testing
