/*
 * Checks what hello_capabilities reports for a root of installed components, and the exact error
 * text when it cannot report. Each test fills a TestComponentRoot with manifests built by manifest
 * and action, then passes its root path on. The installs have to come before that call, because
 * the components are looked up under the path at that point.
 */
#include <gtest/gtest.h>

#include "components/hello_components.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

using Json = nlohmann::json;

Json manifest(const std::string& name, std::vector<std::string> capabilities, Json actions) {
    Json m = testing::test_component_manifest(name);
    // Only these two keys are replaced; the rest stays as the shared test manifest gives it, so a
    // case spells out just what it is about.
    m["capabilities"] = capabilities;
    m["actions"] = std::move(actions);
    return m;
}

Json action(const std::string& name, const std::string& capability, std::optional<std::string> tool) {
    Json a = {{"name", name}, {"capability", capability}};
    // Without a tool the key is left out altogether, not set to null. The commit action below
    // relies on this to have a capability but no route.
    if (tool) a["tool"] = *tool;
    return a;
}

// The result follows the order of the set, so an expected list has to be written in that order.
std::vector<std::string> texts(const std::set<Capability>& set) {
    std::vector<std::string> out;
    for (const auto& c : set) out.push_back(c.str());
    return out;
}

TEST(HelloCapabilities, CollectsComponentCapabilitiesAndRoutesThenTheBuiltinEcho) {
    testing::TestComponentRoot components;
    components.install("git", {}, manifest("git", {"git.status", "git.commit"},
                                           Json::array({action("status", "git.status", "git.status"),
                                                         action("commit", "git.commit", std::nullopt)})));
    // A component route named like the built-in one is replaced by it, without an error.
    components.install("files", {}, manifest("files", {"fs.read", "fs.write"},
                                             Json::array({action("read", "fs.read", "fs.read_file"),
                                                           action("echo", "fs.write", "agent.echo")})));
    auto hello = hello_capabilities(components.root());
    ASSERT_TRUE(hello) << hello.error();
    // No manifest lists agent.echo as a capability, so finding it here shows that
    // hello_capabilities adds it itself. git.commit appears although its action has no tool.
    EXPECT_EQ(texts(hello->capabilities),
              (std::vector<std::string>{"agent.echo", "fs.read", "fs.write", "git.commit", "git.status"}));
    std::map<std::string, std::string> routes;
    // A map of plain strings makes the comparison independent of the order of tool_routes.
    // agent.echo must lead to agent.echo, not to the fs.write that the files manifest asked for.
    for (const auto& [tool, capability] : hello->tool_routes) routes[tool] = capability.str();
    EXPECT_EQ(routes, (std::map<std::string, std::string>{
                          {"agent.echo", "agent.echo"}, {"fs.read_file", "fs.read"}, {"git.status", "git.status"}}));
}

TEST(HelloCapabilities, FailsWithTheFirstProblem) {
    std::string long_capability = "a." + std::string(127, 'b');  // 129 bytes: valid, but too long for a Capability
    struct Case {
        std::string what;
        std::function<void(testing::TestComponentRoot&)> setup;
        // A function instead of a fixed string, because one message contains the root path, which
        // is known only once the case's root exists.
        std::function<std::string(const testing::TestComponentRoot&)> expected;
    };
    std::vector<Case> cases = {
        {"nothing installed", [](testing::TestComponentRoot&) {},
         [](const testing::TestComponentRoot& c) { return "no installed components discovered under " + c.root().string(); }},
        {"capability over 128 bytes",
         [&](testing::TestComponentRoot& c) { c.install("files", {}, manifest("files", {long_capability}, Json::array())); },
         [&](const testing::TestComponentRoot&) {
             return "invalid installed component capability " + long_capability + ": identifier exceeds 128 bytes";
         }},
        {"same route in two components",
         [](testing::TestComponentRoot& c) {
             // The two manifests differ in name and capability and share only the tool, so the
             // clash shows up only when both are read together.
             c.install("alpha", {}, manifest("alpha", {"a.run"}, Json::array({action("run", "a.run", "shared.run")})));
             c.install("beta", {}, manifest("beta", {"b.run"}, Json::array({action("run", "b.run", "shared.run")})));
         },
         [](const testing::TestComponentRoot&) { return std::string("duplicate installed component tool route: shared.run"); }},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so that components installed by one case cannot change the
        // error of the next.
        testing::TestComponentRoot components;
        c.setup(components);
        auto hello = hello_capabilities(components.root());
        ASSERT_FALSE(hello) << c.what;
        EXPECT_EQ(hello.error(), c.expected(components)) << c.what;
    }
}

}  // namespace
}  // namespace quarvel::agent
