#include <gtest/gtest.h>

#include "components/component_root.hpp"
#include "config/settings.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

TEST(ComponentDir, JoinsAValidNameToTheConfiguredRoot) {
    struct Case {
        std::optional<std::string> root;  // none: unset
        std::string name;
        std::string expected;  // a path, or the error text
        bool ok;
    };
    std::vector<Case> cases = {
        {"/opt/components", "files", "/opt/components/files", true},
        {"/opt/components", "repo-tools-2", "/opt/components/repo-tools-2", true},
        {std::nullopt, "files", "components-installed/files", true},
        {"", "files", "files", true},  // an empty value counts as set
        {"/opt/components", "files.v2", "invalid component name: files.v2", false},
        {"/opt/components", "Files", "invalid component name: Files", false},
        {"/opt/components", "../etc", "invalid component name: ../etc", false},
        {"/opt/components", "", "invalid component name: ", false},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.component_root = c.root;
        auto dir = component_dir(component_root(settings), c.name);
        ASSERT_EQ(dir.ok(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? dir->string() : dir.error(), c.expected) << c.name;
    }
}

TEST(InstalledComponents, ScansTheConfiguredRoot) {
    testing::TestComponentRoot components;
    components.install("files");
    testing::EnvGuard env{{"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()}};
    auto found = installed_components(component_root(Settings::from_environment()));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().name, "files");
}

}  // namespace
}  // namespace quarvel::agent
