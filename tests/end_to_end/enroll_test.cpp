// The shipped quarvel-agent binary enrolls against a fake Gateway at the dedicated origin, as
// systemd would run it: the name resolves through /etc/hosts and the certificate is checked
// against the system trust store, both set up by run-isolated. Nothing in the agent is bent.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/device_identity.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::dedicated_host;
using testing::dedicated_origin;
using testing::FakeGateway;
using testing::file_mode;
using testing::ProcessOptions;
using testing::read_file;
using testing::run_agent;
using testing::TempDir;

constexpr const char* enroll_path = quarvel::gateway::path::enroll.data();

// An isolated configuration with a private state directory, as the service unit sets it.
class EnrollAtDedicatedOrigin : public ::testing::Test {
protected:
    TempDir root;
    fs::path state = root / "quarvel-next/agent";

    testing::ProcessResult enroll(const std::string& token) const {
        ProcessOptions options;
        options.clean_env = true;
        options.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                           {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                           {"HOSTNAME", "box-7"}};
        options.cwd = root.path();
        return run_agent({"enroll", "--gateway", dedicated_origin(), "--token", token}, options);
    }
};

TEST_F(EnrollAtDedicatedOrigin, EnrollsStoresTheRecordAndPrintsTheDevice) {
    auto gw = FakeGateway::at_dedicated_origin();
    gw->respond(enroll_path, Answer::json(200, {{"device_id", "dev-e2e-1"}, {"credential_id", "cred-e2e-1"}}));

    auto result = enroll("T-e2e");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The stored and printed Gateway is the origin without its trailing slash.
    std::string gateway = dedicated_origin();
    while (!gateway.empty() && gateway.back() == '/') gateway.pop_back();
    EXPECT_EQ(result.out, "Device ID:\ndev-e2e-1\n\nGateway:\n" + gateway + "\n");

    ASSERT_EQ(gw->count(enroll_path), 1u);
    auto request = gw->requests_to(enroll_path)[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Host"), dedicated_host());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    ASSERT_TRUE(request.json.is_object()) << request.body;
    const std::string public_key = request.json.value("device_public_key", "");
    EXPECT_TRUE(std::regex_match(public_key, std::regex("[0-9a-f]{64}"))) << public_key;
    // The key sent is the one the agent keeps on disk.
    auto identity = DeviceIdentity::load_or_create(state / "device.key");
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(public_key, identity->public_key_hex());
    EXPECT_TRUE(json::strict_equal(request.json, nlohmann::json({{"enrollment_token", "T-e2e"},
                                                                 {"device_public_key", public_key},
                                                                 {"hostname", "box-7"},
                                                                 {"platform", "linux"},
                                                                 {"agent_version", "3.1.37"}})))
        << request.body;

    EXPECT_EQ(file_mode(state), 0700u);
    EXPECT_EQ(file_mode(state / "device.key"), 0600u);
    EXPECT_EQ(file_mode(state / "enrollment.json"), 0600u);
    EXPECT_EQ(read_file(state / "enrollment.json"),
              "{\n  \"device_id\": \"dev-e2e-1\",\n  \"credential_id\": \"cred-e2e-1\",\n"
              "  \"gateway\": \"" + gateway + "\",\n  \"agent_version\": \"3.1.37\"\n}\n");
}

// The same fake with a certificate the agent must refuse: the TLS connection reaches it, but
// no request is sent. Shows the trust store really is the test CA and that the host name is
// checked, rather than verification being off.
TEST_F(EnrollAtDedicatedOrigin, ACertificateTheSystemStoreDoesNotVouchForIsATransportError) {
    struct Case {
        const char* name;
        FakeGateway::Options options;
    };
    std::vector<Case> cases;
    {
        auto untrusted = FakeGateway::dedicated_origin_options();
        untrusted.signing_ca.reset();  // a throw-away CA of the fake's own
        cases.push_back({"signed by a CA outside the trust store", std::move(untrusted)});
        auto other_name = FakeGateway::dedicated_origin_options();
        other_name.extra_dns_names.clear();  // covers only localhost and 127.0.0.1
        cases.push_back({"trusted CA, certificate not naming the origin's host", std::move(other_name)});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        FakeGateway gw(std::move(c.options));
        gw.respond(enroll_path, Answer::json(200, {{"device_id", "dev-x"}, {"credential_id", "cred-x"}}));

        auto result = enroll("T-e2e");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("contact Gateway: ", 0), 0u) << result.err;
        const std::string kind = "(transport_kind=connect)\n";
        EXPECT_TRUE(result.err.size() > kind.size() && result.err.ends_with(kind)) << result.err;
        EXPECT_GE(gw.connections_accepted(), 1u) << "the agent never reached the fake";
        EXPECT_EQ(gw.requests().size(), 0u);
        EXPECT_FALSE(fs::exists(state / "enrollment.json"));
    }
}

}  // namespace
}  // namespace quarvel::agent
