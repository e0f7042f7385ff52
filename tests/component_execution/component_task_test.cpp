#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "authorization/agent_kernel.hpp"
#include "component_execution/authorized_execution.hpp"
#include "component_execution/component_task.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
namespace cr = component_runtime;
using json::Json;
using protocol::TaskOffer;

TaskOffer offer(std::string tool, Json arguments, std::string task_id = "task-1") {
    return TaskOffer{*TaskId::create(std::move(task_id)), std::move(tool), std::move(arguments),
                     *IdempotencyKey::create("idem-1"), 99};
}

class ComponentTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(temp_.path()) / "components";
        fs::create_directories(root_ / "files");
        testing::write_file(root_ / "files" / "component.json", R"({"name":"files","version":"1.2.3","runtime":"process",
            "entrypoint":"run","capabilities":["fs.read","process.execute"],
            "actions":[{"name":"list","capability":"fs.read"},{"name":"read","tool":"fs.read","capability":"fs.read","scope_argument":"path"},
                       {"name":"exec","tool":"process.exec","capability":"process.execute"}]})");
        testing::write_file(root_ / "files" / "run", "#!/bin/sh\n");
    }

    testing::TempDir temp_{"quarvel-component-task"};
    fs::path root_;
};

TEST_F(ComponentTaskTest, RoutesByToolAndAddsTheTaskKeyForProcessExec) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string action;  // "" when no component serves the tool
        Json task_arguments;
    };
    std::vector<Case> cases{
        {"fs.read", {{"path", "/a"}}, "read", {{"path", "/a"}}},
        {"process.exec", {{"command", "ls"}, {"_task_key", "other"}}, "exec", {{"command", "ls"}, {"_task_key", "task-1"}}},
        {"process.exec", {{"command", "ls"}}, "exec", {{"command", "ls"}, {"_task_key", "task-1"}}},
        {"process.exec", Json::array({1, 2}), "exec", Json::array({1, 2})},
        {"process.exec", "text", "exec", "text"},
        {"fs.write", Json::object(), "", {}},
        {"FS.read", Json::object(), "", {}},
        {"list", Json::object(), "", {}},  // an action without a tool route is never offered
    };
    for (const auto& c : cases) {
        auto task = component_task_from_offer(offer(c.tool, c.arguments), root_);
        ASSERT_TRUE(task.ok()) << c.tool;
        if (c.action.empty()) {
            EXPECT_FALSE(task->has_value()) << c.tool;
            auto parts = load_component_plan_parts(offer(c.tool, c.arguments), root_);
            ASSERT_FALSE(parts.ok());
            EXPECT_EQ(parts.error(), "unsupported component tool " + c.tool);
            continue;
        }
        ASSERT_TRUE(task->has_value()) << c.tool;
        const ComponentTask& t = **task;
        EXPECT_EQ(t.component, "files");
        EXPECT_EQ(t.action, c.action);
        EXPECT_EQ(t.task_id.str(), "task-1");
        EXPECT_EQ(t.idempotency_key.str(), "idem-1");
        EXPECT_EQ(t.deadline, std::optional<std::uint64_t>(99));
        EXPECT_TRUE(json::strict_equal(t.arguments, c.task_arguments)) << t.arguments.dump();
    }
}

TEST_F(ComponentTaskTest, IntoOfferNamesComponentAndAction) {
    auto task = component_task_from_offer(offer("fs.read", {{"path", "/a"}}), root_);
    ASSERT_TRUE(task.ok() && task->has_value());
    TaskOffer back = (*task)->into_offer();
    EXPECT_EQ(back.tool, "component:files:read");
    EXPECT_EQ(back.task_id.str(), "task-1");
    EXPECT_EQ(back.idempotency_key.str(), "idem-1");
    EXPECT_EQ(back.deadline_ms, std::optional<std::uint64_t>(99));
    EXPECT_TRUE(json::strict_equal(back.arguments, Json{{"path", "/a"}}));
}

TEST_F(ComponentTaskTest, PlanPartsAndTheirErrors) {
    auto parts = load_component_plan_parts(offer("fs.read", {{"path", "/a"}}), root_);
    ASSERT_TRUE(parts.ok()) << parts.error();
    EXPECT_EQ(parts->component_dir, root_ / "files");
    EXPECT_EQ(parts->manifest.name, "files");
    EXPECT_EQ(parts->task.action, "read");

    // The manifest is read again from the directory: a manifest that became invalid after
    // discovery fails with the parse message.
    ComponentTask task = parts->task;
    testing::write_file(root_ / "files" / "component.json", R"({"name":"Files"})");
    auto broken = load_component_plan_parts_for(task, root_);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("parse component manifest: ", 0), 0u) << broken.error();

    fs::remove(root_ / "files" / "component.json");
    auto missing = load_component_plan_parts_for(task, root_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "read component manifest: No such file or directory (os error 2)");

    task.component = "bad.name";
    auto invalid = load_component_plan_parts_for(task, root_);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "invalid component name: bad.name");

    // Discovery errors pass through unchanged.
    auto lookup = component_task_from_offer(offer("fs.read", Json::object()), root_ / "nowhere");
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().rfind("canonicalize component root ", 0), 0u) << lookup.error();
}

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
