// The built quarvel-agent binary: `enroll` refuses a non-isolated configuration before it
// writes anything, and with an isolated one goes on to create the key and contact the Gateway.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::run_agent;
using testing::TempDir;

constexpr const char* origin = "https://vavu.quarvel.example";

TEST(EnrollCommand, EveryIsolationFailurePrintsItsMessageAndWritesNothing) {
    TempDir root;
    const std::string state = (root / "quarvel-next/agent").string();
    const std::map<std::string, std::string> good = {
        {"QUARVEL_VAVU_AGENT_STATE_DIR", state},
        {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string gateway;
        std::string message;
    };
    auto with = [&](std::map<std::string, std::string> changes) {
        auto env = good;
        for (auto& [k, v] : changes) env[k] = v;
        return env;
    };
    const std::vector<Case> cases = {
        {"no state directory", {{"QUARVEL_VAVU_AGENT_NAMESPACE", "wrong"}}, "http://x",
         "Vavu Agent requires an explicitly configured independent state directory"},
        {"no namespace", {{"QUARVEL_VAVU_AGENT_STATE_DIR", state}}, origin, "Vavu Agent namespace missing or mismatched"},
        {"namespace in other case", with({{"QUARVEL_VAVU_AGENT_NAMESPACE", "QUARVEL-NEXT-STAGING"}}), origin,
         "Vavu Agent namespace missing or mismatched"},
        {"relative state", with({{"QUARVEL_VAVU_AGENT_STATE_DIR", "quarvel-next/agent"}}), origin,
         "Vavu Agent state must be an absolute path under a quarvel-next directory"},
        {"state outside quarvel-next", with({{"QUARVEL_VAVU_AGENT_STATE_DIR", (root / "quarvel-vavu/agent").string()}}),
         origin, "Vavu Agent state must be an absolute path under a quarvel-next directory"},
        {"wide bind", with({{"QUARVEL_VAVU_LOCAL_AUTH_BIND", "0.0.0.0:28789"}}), origin,
         "Vavu Agent local OAuth bind must be exclusively 127.0.0.1:28789"},
        {"gateway over http", good, "http://vavu.quarvel.example", "Vavu Agent Gateway must be the dedicated HTTPS Vavu origin"},
        {"gateway other port", good, "https://vavu.quarvel.example:8443",
         "Vavu Agent Gateway must be the dedicated HTTPS Vavu origin"},
        {"gateway with path", good, "https://vavu.quarvel.example/v3",
         "Vavu Agent Gateway must be the dedicated HTTPS Vavu origin"},
        {"gateway not a URI", good, "vavu quarvel", "Vavu Agent Gateway URI is invalid"},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        options.clean_env = true;
        options.set_env = c.env;
        options.cwd = root.path();
        auto result = run_agent({"enroll", "--gateway", c.gateway, "--token", "T"}, options);
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_EQ(result.err, c.message + "\n") << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_TRUE(fs::is_empty(root.path())) << c.name << ": something was written";
    }
}

// The binary verifies the Gateway against the system trust store and resolves the dedicated
// name through the system resolver, and nothing in it may bend either. Outside a private
// namespace it therefore gets as far as creating the key and failing to reach the Gateway,
// which shows the command runs enrollment after the check. Enrolling the binary against a TLS
// Gateway at the dedicated origin is tested in tests/end_to_end/, inside run-isolated.
TEST(EnrollCommand, IsolatedConfigurationProceedsToEnrollment) {
    TempDir root;
    auto state = root / "quarvel-next/agent";
    ProcessOptions options;
    options.clean_env = true;
    options.set_env = {{"QUARVEL_VAVU_AGENT_STATE_DIR", state.string()},
                       {"QUARVEL_VAVU_AGENT_NAMESPACE", "quarvel-next-staging"},
                       {"HOSTNAME", "box-7"}};
    auto result = run_agent({"enroll", "--gateway", origin, "--token", "T"}, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("contact Gateway: ", 0), 0u) << result.err;
    EXPECT_EQ(testing::file_mode(state), 0700u);
    EXPECT_EQ(testing::file_mode(state / "device.key"), 0600u);
    EXPECT_FALSE(fs::exists(state / "enrollment.json"));
}

}  // namespace
}  // namespace quarvel::agent
