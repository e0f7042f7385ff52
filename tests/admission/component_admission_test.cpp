#include <gtest/gtest.h>

#include <optional>

#include "admission/component_admission.hpp"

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

TEST(ComponentAdmission, AuthorizationErrorsNameTheirCause) {
    EXPECT_EQ(ComponentAuthorizationError{AuthorizationError::ApprovalNotFound}.message(),
              "component authorization failed: approval was not found");
}

}  // namespace
}  // namespace quarvel::agent
