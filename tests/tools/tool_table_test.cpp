#include <gtest/gtest.h>

#include <string>

#include "quarvel/testing/process.hpp"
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

TEST(CapabilitiesCommand, PrintsTheTableAndSucceeds) {
    auto result = testing::run_agent({"capabilities"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, expected_capabilities);
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace quarvel::agent
