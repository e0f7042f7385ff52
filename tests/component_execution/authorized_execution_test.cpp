#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "component_execution/authorized_execution.hpp"
#include "quarvel/component_runtime/process.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
namespace cr = component_runtime;
using json::Json;
using namespace std::chrono_literals;

// The real test component installed as "process", serving "process.exec", admitted by a
// trusted kernel through the whole offer path.
class AuthorizedExecutionTest : public ::testing::Test {
protected:
    static Json manifest_json(const std::string& entrypoint) {
        return {{"name", "process"},
                {"version", "1.0.0"},
                {"runtime", "process"},
                {"entrypoint", entrypoint},
                {"capabilities", {"process.execute", "process.manage"}},
                {"actions", {{{"name", "exec"}, {"tool", "process.exec"}, {"capability", "process.execute"}}}}};
    }

    fs::path install(const Json& manifest) {
        return components_.install("process", {{"request_file", request_file().string()}}, manifest);
    }

    fs::path request_file() const { return components_.scratch("request.json"); }

    // authorize_offer for "process.exec", returning the component plan.
    ComponentExecutionPlan admit() {
        AgentKernel kernel(build_capability_policy(SecurityMode::Trusted, {}), builtin_tool_requirement,
                           [] { return std::uint64_t{1000}; });
        protocol::TaskOffer offer{*TaskId::create("task-1"), "process.exec", Json{{"command", "make"}},
                                  *IdempotencyKey::create("idem-1"), std::nullopt};
        auto verdict = authorize_offer(kernel, offer, OfferContext{{}, default_blocked_commands(), components_.root()});
        if (!verdict.accepted() || verdict.accepted()->task.component() == nullptr) {
            ADD_FAILURE() << "offer not admitted to the component";
            std::abort();
        }
        return verdict.accepted()->task.component()->plan;
    }

    static cr::ComponentProcess spawn(const ComponentExecutionPlan& plan) {
        auto process = cr::ComponentProcess::spawn_from_manifest_with_env(plan.component_dir, plan.manifest, {});
        if (!process) {
            ADD_FAILURE() << process.error().message();
            std::abort();
        }
        return std::move(*process);
    }

    static cr::ComponentManifest current_manifest(const fs::path& dir) {
        return cr::ComponentManifest::parse(testing::read_file(dir / "component.json")).value();
    }

    testing::TestComponentRoot components_;
};

TEST_F(AuthorizedExecutionTest, UnchangedComponentRunsTheAction) {
    fs::path dir = install(manifest_json("component"));
    auto plan = admit();
    auto process = spawn(plan);
    auto response = plan.execution.execute(current_manifest(dir), process, component_request_id(plan.execution.task_id()), 10s);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->request_id, "component:task-1");
    const auto* executed = response->payload.as_executed();
    ASSERT_NE(executed, nullptr);
    EXPECT_EQ(executed->result["action"], "exec");
    EXPECT_TRUE(json::strict_equal(executed->result["arguments"], Json{{"command", "make"}, {"_task_key", "task-1"}}));

    auto sent = json::parse_strict(testing::read_file(request_file()));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->dump(),
              R"({"api_version":{"major":1,"minor":0},"payload":{"action":"exec","arguments":{"_task_key":"task-1","command":"make"},"method":"execute"},"request_id":"component:task-1"})");
}

TEST_F(AuthorizedExecutionTest, ChangedManifestIsRefusedBeforeAnythingIsSent) {
    fs::path dir = install(manifest_json("component"));
    auto plan = admit();
    auto process = spawn(plan);
    Json reordered = manifest_json("component");
    reordered["capabilities"] = {"process.manage", "process.execute"};
    testing::write_file(dir / "component.json", reordered.dump());

    auto response = plan.execution.execute(current_manifest(dir), process, "component:task-1", 10s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ComponentExecutionError::Kind::ManifestChanged);
    auto failure = component_execution_failure(response.error());
    EXPECT_EQ(failure.code, "component_runtime_error");
    EXPECT_EQ(failure.message, "execute component: component manifest changed after authorization");
    EXPECT_FALSE(fs::exists(request_file()));
}

TEST_F(AuthorizedExecutionTest, SwappedEntrypointLinkIsRefused) {
    fs::path dir = install(manifest_json("bin/current"));
    // bin/current -> ../v1 (the program); v2 is another copy of it.
    fs::rename(dir / "bin" / "current", dir / "v1");
    fs::copy_file(dir / "v1", dir / "v2");
    fs::create_symlink("../v1", dir / "bin" / "current");
    auto plan = admit();
    auto process = spawn(plan);
    ASSERT_EQ(process.entrypoint(), fs::canonical(dir / "v1"));

    fs::remove(dir / "bin" / "current");
    fs::create_symlink("../v2", dir / "bin" / "current");
    auto response = plan.execution.execute(current_manifest(dir), process, "component:task-1", 10s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), "running component process does not match the authorized manifest entrypoint");
    EXPECT_FALSE(fs::exists(request_file()));

    // A link that leads nowhere cannot be inspected.
    fs::remove(dir / "bin" / "current");
    fs::create_symlink("../gone", dir / "bin" / "current");
    response = plan.execution.execute(current_manifest(dir), process, "component:task-1", 10s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(),
              "inspect authorized component entrypoint: No such file or directory (os error 2)");

    // Pointed back at the program that was started, it runs.
    fs::remove(dir / "bin" / "current");
    fs::create_symlink("../v1", dir / "bin" / "current");
    response = plan.execution.execute(current_manifest(dir), process, "component:task-1", 10s);
    ASSERT_TRUE(response.ok()) << response.error().message();
}

TEST_F(AuthorizedExecutionTest, TaskForAnotherComponentIsRefused) {
    fs::path dir = install(manifest_json("component"));
    auto plan = admit();
    auto process = spawn(plan);
    ComponentTask task = plan.execution.task();
    task.component = "other";
    AuthorizedComponentExecution foreign(plan.execution.manifest(), task);
    auto response = foreign.execute(current_manifest(dir), process, "component:task-1", 10s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), "authorized component other does not match manifest process");
}

TEST_F(AuthorizedExecutionTest, SilentComponentTimesOutWithoutAReceipt) {
    fs::path dir = install(manifest_json("component"));
    components_.set_behaviour("process", {{"respond", "hang"}});
    auto plan = admit();
    auto process = spawn(plan);
    auto response = plan.execution.execute(current_manifest(dir), process, "component:task-1", 200ms);
    ASSERT_FALSE(response.ok());
    auto failure = component_execution_failure(response.error());
    EXPECT_EQ(failure.code, "component_receipt_timeout");
    EXPECT_EQ(failure.message.rfind("execute component: component process execution failed: component response timed "
                                    "out after 200ms; no terminal receipt was received.",
                                    0),
              0u)
        << failure.message;
    EXPECT_FALSE(failure.retryable);
}

TEST(ManifestSnapshot, AnyFieldChangeIsNoticed) {
    cr::ComponentManifest base{"files", "1.0.0", cr::ComponentRuntimeKind::Process, "bin/run", {"fs.read", "fs.list"},
                               {{"read", "fs.read", "fs.read", "path"}, {"list", std::nullopt, "fs.list", std::nullopt}}};
    auto snapshot = ManifestSnapshot::of(base);
    EXPECT_TRUE(snapshot.matches(base));
    std::vector<std::pair<std::string, std::function<void(cr::ComponentManifest&)>>> changes{
        {"name", [](auto& m) { m.name = "files2"; }},
        {"version", [](auto& m) { m.version = "1.0.1"; }},
        {"entrypoint", [](auto& m) { m.entrypoint = "bin/./run"; }},
        {"capability order", [](auto& m) { std::swap(m.capabilities[0], m.capabilities[1]); }},
        {"extra capability", [](auto& m) { m.capabilities.push_back("fs.stat"); }},
        {"action order", [](auto& m) { std::swap(m.actions[0], m.actions[1]); }},
        {"action tool", [](auto& m) { m.actions[1].tool = "fs.list"; }},
        {"action capability", [](auto& m) { m.actions[0].capability = "fs.list"; }},
        {"action scope", [](auto& m) { m.actions[0].scope_argument.reset(); }},
        {"action removed", [](auto& m) { m.actions.pop_back(); }},
    };
    for (auto& [what, change] : changes) {
        auto changed = base;
        change(changed);
        EXPECT_FALSE(snapshot.matches(changed)) << what;
    }
}

TEST(ComponentExecutionFailure, TimeoutsWarnAgainstBlindRetries) {
    auto timeout = ComponentExecutionError::host(cr::ProcessHostError::response_timeout(std::chrono::seconds(30)));
    auto failure = component_execution_failure(timeout);
    EXPECT_EQ(failure.code, "component_receipt_timeout");
    EXPECT_EQ(failure.message,
              "execute component: component process execution failed: component response timed out after 30s; no "
              "terminal receipt was received. If the operation may mutate external state, verify that state before any "
              "retry");
    EXPECT_FALSE(failure.retryable);

    struct Case {
        ComponentExecutionError error;
        std::string message;
    };
    std::vector<Case> cases{
        {ComponentExecutionError::manifest_changed(), "component manifest changed after authorization"},
        {ComponentExecutionError::component_mismatch("files", "other"),
         "authorized component files does not match manifest other"},
        {ComponentExecutionError::inspect_authorized_entrypoint("No such file or directory (os error 2)"),
         "inspect authorized component entrypoint: No such file or directory (os error 2)"},
        {ComponentExecutionError::entrypoint_mismatch(),
         "running component process does not match the authorized manifest entrypoint"},
        {ComponentExecutionError::host(cr::ProcessHostError::stdout_closed()),
         "component process execution failed: component stdout closed before a response arrived"},
        {ComponentExecutionError::host(cr::ProcessHostError::exited(1)),
         "component process execution failed: component process exited with code Some(1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        auto f = component_execution_failure(c.error);
        EXPECT_EQ(f.code, "component_runtime_error") << c.message;
        EXPECT_EQ(f.message, "execute component: " + c.message);
        EXPECT_FALSE(f.retryable);
    }
}

}  // namespace
}  // namespace quarvel::agent
