#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "admission/offer_authorization.hpp"
#include "admission/offer_route.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "execution/task_worker.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/testing/process.hpp"
#include "scheduler/resource_domain.hpp"
#include "tools/builtin.hpp"
#include "tools/tool_table.hpp"

namespace quarvel::agent {
namespace {

// The whole table as the command prints it: 18 objects, two-space indentation, and no
// scope_argument member for agent.echo and the five process management tools.
const std::string expected_capabilities =
    "[\n"
    "  {\n"
    "    \"tool\": \"agent.echo\",\n"
    "    \"capability\": \"agent.echo\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"fs.list\",\n"
    "    \"capability\": \"fs.read\",\n"
    "    \"scope_argument\": \"path\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"fs.read\",\n"
    "    \"capability\": \"fs.read\",\n"
    "    \"scope_argument\": \"path\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"fs.write\",\n"
    "    \"capability\": \"fs.write\",\n"
    "    \"scope_argument\": \"path\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"git.status\",\n"
    "    \"capability\": \"git.read\",\n"
    "    \"scope_argument\": \"project\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"git.diff\",\n"
    "    \"capability\": \"git.read\",\n"
    "    \"scope_argument\": \"project\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"git.stage\",\n"
    "    \"capability\": \"git.write\",\n"
    "    \"scope_argument\": \"project\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"git.commit\",\n"
    "    \"capability\": \"git.write\",\n"
    "    \"scope_argument\": \"project\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"git.push\",\n"
    "    \"capability\": \"git.write\",\n"
    "    \"scope_argument\": \"project\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.exec\",\n"
    "    \"capability\": \"process.execute\",\n"
    "    \"scope_argument\": \"cwd\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.start\",\n"
    "    \"capability\": \"process.execute\",\n"
    "    \"scope_argument\": \"cwd\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.list\",\n"
    "    \"capability\": \"process.execute\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.logs\",\n"
    "    \"capability\": \"process.execute\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.input\",\n"
    "    \"capability\": \"process.execute\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.wait\",\n"
    "    \"capability\": \"process.execute\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"process.stop\",\n"
    "    \"capability\": \"process.execute\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"ssh.check\",\n"
    "    \"capability\": \"remote.ssh\",\n"
    "    \"scope_argument\": \"target\"\n"
    "  },\n"
    "  {\n"
    "    \"tool\": \"ssh.exec\",\n"
    "    \"capability\": \"remote.ssh\",\n"
    "    \"scope_argument\": \"target\"\n"
    "  }\n"
    "]\n";

TEST(ToolTable, LookupIsExactAndCaseSensitive) {
    auto exec = tool_capability("process.exec");
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(exec->capability, "process.execute");
    EXPECT_EQ(exec->scope_argument, std::optional<std::string_view>("cwd"));
    auto wait = tool_capability("process.wait");
    ASSERT_TRUE(wait.has_value());
    EXPECT_FALSE(wait->scope_argument.has_value());
    for (const char* unknown : {"Process.exec", "process.exec ", "process", "", "git.read", "remote.ssh"})
        EXPECT_FALSE(tool_capability(unknown).has_value()) << unknown;
}

TEST(ToolTable, CapabilitiesJsonIsTheWholeTable) {
    auto text = capabilities_json();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text + "\n", expected_capabilities);
}

protocol::TaskOffer offer(std::string_view tool, json::Json arguments) {
    return protocol::TaskOffer{*TaskId::create("task-1"), std::string(tool), std::move(arguments),
                               *IdempotencyKey::create("idem-1"), std::nullopt};
}

std::optional<std::string> text(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    return std::string(*value);
}

// Every tool a bundled component declares, and the built-in tool, has its row, with the
// manifest's capability and scope argument; no tool has two rows.
TEST(ToolTable, EveryToolNamedAnywhereHasItsRow) {
    std::set<std::string_view> names;
    for (const auto& row : tool_rows()) EXPECT_TRUE(names.insert(row.tool).second) << "two rows for " << row.tool;

    std::size_t declared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUARVEL_COMPONENT_SOURCES)) {
        const auto path = entry.path() / "component.json";
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(path.string());
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        auto manifest = component_runtime::ComponentManifest::parse(content.str());
        ASSERT_TRUE(manifest.ok());
        for (const auto& action : manifest->actions) {
            if (!action.tool) continue;
            SCOPED_TRACE(*action.tool);
            ++declared;
            const ToolRow* row = tool_row(*action.tool);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(text(row->capability), action.capability);
            EXPECT_EQ(text(row->scope_argument), action.scope_argument);
        }
    }
    EXPECT_GT(declared, 0u) << "no bundled manifest was read";

    const ToolRow* echo = tool_row("agent.echo");
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(execute_builtin(offer("agent.echo", json::Json::object())).has_value());
    EXPECT_EQ(echo->capability, std::optional<std::string_view>("agent.echo"));
}

// Each consumer acts on the row: the kernel's requirement, the two guards, the scheduler's
// domain, the component ceiling, the argument the agent adds and the write capability's policy.
TEST(ToolTable, EveryConsumerFollowsTheRow) {
    const std::set<std::string> blocked{"sudo"};
    const WriteRoots roots{std::filesystem::temp_directory_path()};
    const auto policy_without_roots = build_capability_policy(SecurityMode::Guarded, {});
    const auto policy_with_roots = build_capability_policy(SecurityMode::Guarded, roots);
    for (const auto& row : tool_rows()) {
        SCOPED_TRACE(std::string(row.tool));

        auto requirement = builtin_tool_requirement(row.tool);
        EXPECT_EQ(requirement.has_value(), row.capability.has_value());
        if (requirement && row.capability) {
            EXPECT_EQ(requirement->capability.view(), *row.capability);
            EXPECT_EQ(requirement->scope_argument, text(row.scope_argument));
        }

        EXPECT_EQ(command_guard_rejection(offer(row.tool, {{"command", "sudo true"}}), blocked).has_value(),
                  row.runs_command);
        EXPECT_EQ(write_root_rejection(offer(row.tool, {{"path", "/nonexistent/x"}}), roots).has_value(),
                  row.writes_path);

        json::Json keyed = json::Json::object();
        if (row.resource_key) keyed[std::string(*row.resource_key)] = "key-1";
        const bool is_keyed = row.resource == ResourceKind::Workspace || row.resource == ResourceKind::Session;
        EXPECT_EQ(row.resource_key.has_value(), is_keyed);
        EXPECT_EQ(resource_domain(offer(row.tool, keyed)), (ResourceDomain{row.resource, is_keyed ? "key-1" : ""}));

        EXPECT_EQ(component_execution_ceiling(offer(row.tool, json::Json::object())), row.ceiling);
        json::Json timed{{"timeout_ms", 1000}};
        EXPECT_EQ(component_execution_ceiling(offer(row.tool, timed)),
                  row.timeout_argument == std::optional<std::string_view>("timeout_ms") ? std::chrono::milliseconds(3000)
                                                                                         : row.ceiling);

        if (row.writes_path && row.capability) {
            auto capability = *Capability::create(std::string(*row.capability));
            auto filesystem = AuthorizationPrincipal::component("filesystem");
            EXPECT_EQ(policy_without_roots.mode_for_principal(filesystem, capability, std::nullopt), CapabilityMode::Deny);
            EXPECT_EQ(policy_with_roots.mode_for_principal(filesystem, capability, std::nullopt),
                      CapabilityMode::RequireApproval);
        }
    }
    EXPECT_EQ(component_execution_ceiling(offer("fs.delete", json::Json::object())), kUnlistedToolCeiling);
}

// The argument the agent adds reaches the component task of the bundled component that serves
// the tool, and only there.
TEST(ToolTable, TheAgentAddsTheRowsArgumentToTheComponentTask) {
    std::size_t served = 0;
    OfferRouter router(std::filesystem::path(QUARVEL_BUNDLED_COMPONENTS));
    for (const auto& row : tool_rows()) {
        SCOPED_TRACE(std::string(row.tool));
        auto route = router.route(offer(row.tool, {{"cwd", "/tmp"}}));
        ASSERT_TRUE(route.ok()) << route.error();
        if (!route->component()) {
            EXPECT_FALSE(row.task_key_argument.has_value()) << "no bundled component serves it";
            continue;
        }
        ++served;
        const auto& arguments = route->component()->task.arguments;
        if (row.task_key_argument) {
            EXPECT_EQ(arguments.value(std::string(*row.task_key_argument), ""), "task-1");
        } else {
            EXPECT_TRUE(json::strict_equal(arguments, json::Json{{"cwd", "/tmp"}}));
        }
    }
    EXPECT_GT(served, 0u);
}

TEST(CapabilitiesCommand, PrintsTheTableAndSucceeds) {
    auto result = testing::run_agent({"capabilities"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, expected_capabilities);
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quarvel::agent
