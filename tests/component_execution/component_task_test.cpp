#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "authorization/agent_kernel.hpp"
#include "component_execution/authorized_execution.hpp"
#include "component_execution/component_task.hpp"

namespace quarvel::agent {
namespace {

namespace cr = component_runtime;
using json::Json;

TEST(ComponentAdmission, AdmittedBecomesAnAuthorizedSnapshot) {
    cr::ComponentManifest manifest{"files", "1.0.0", cr::ComponentRuntimeKind::Process, "run", {"fs.read"},
                                   {{"read", "fs.read", "fs.read", "path"}}};
    ComponentTask task{5, *TaskId::create("t"), *IdempotencyKey::create("k"), "files", "read", Json{{"path", "/x"}}};

    auto authorized = ComponentAdmission::from_task_admission(
        TaskAdmission{TaskAdmission::Admitted{*TaskId::create("t")}}, task, manifest);
    ASSERT_NE(authorized.authorized(), nullptr);
    const auto& execution = authorized.authorized()->execution;
    EXPECT_TRUE(execution.manifest().matches(manifest));
    EXPECT_EQ(execution.component(), "files");
    EXPECT_EQ(execution.action(), "read");
    EXPECT_EQ(execution.deadline(), std::optional<std::uint64_t>(5));
    EXPECT_TRUE(json::strict_equal(execution.arguments(), task.arguments));

    protocol::TaskRejected rejection{*TaskId::create("t"), "capability_denied", "m", false, std::nullopt};
    auto rejected = ComponentAdmission::from_task_admission(TaskAdmission{TaskAdmission::Rejected{rejection}}, task, manifest);
    ASSERT_NE(rejected.rejected(), nullptr);
    EXPECT_EQ(rejected.rejected()->rejection.code, "capability_denied");

    protocol::ApprovalRequested approval{*ApprovalId::create("approval:3"), *TaskId::create("t"),
                                         *Capability::create("fs.read"), "/x", "r", 1, 2};
    auto held = ComponentAdmission::from_task_admission(TaskAdmission{TaskAdmission::ApprovalRequired{approval}}, task,
                                                        manifest);
    ASSERT_NE(held.approval_required(), nullptr);
    EXPECT_EQ(held.approval_required()->approval.approval_id.str(), "approval:3");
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
    EXPECT_EQ(ComponentAuthorizationError{AuthorizationError::ApprovalNotFound}.message(),
              "component authorization failed: approval was not found");
}

}  // namespace
}  // namespace quarvel::agent
