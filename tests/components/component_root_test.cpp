/*
 * Checks how a component's directory follows from the settings, what a scan of a root finds, and
 * when ComponentRoot may answer with an earlier discovery instead of scanning again. The discovery
 * tests build real directories, take a first discovery, change something on disk and ask the same
 * ComponentRoot again. Results are compared in two ways: described() compares their content, while
 * comparing what discovery() returns shows whether it is the very same discovery.
 */
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "components/component_root.hpp"
#include "config/settings.hpp"
#include "quarvel/testing/env_guard.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::agent {
namespace {

// The accepted names use lower-case letters, digits and hyphens; a dot, a capital, a slash or an
// empty name is refused. Refusing "../etc" keeps the result from leaving the root.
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
        // Stops the test on a mismatch, because the next line reads the path or the error
        // according to c.ok.
        ASSERT_EQ(dir.ok(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? dir->string() : dir.error(), c.expected) << c.name;
    }
}

TEST(InstalledComponents, ScansTheConfiguredRoot) {
    testing::TestComponentRoot components;
    components.install("files");
    // Has to come before from_environment() reads the variable, and is a named object so that it
    // lives until the end of the test.
    testing::EnvGuard env{{"QUARVEL_VAVU_COMPONENT_ROOT", components.root().string()}};
    auto found = installed_components(component_root(Settings::from_environment()));
    ASSERT_TRUE(found) << found.error();
    // Must stop the test when the list is empty, since front() may not be called then.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().name, "files");
}

namespace fs = std::filesystem;

// A discovery as text: the error, or each component's name, version and entrypoint.
std::string described(const ComponentRoot::Discovery& found) {
    if (!found) return "error: " + found.error();
    std::string text;
    // Components appear in the order the discovery lists them, so the expected texts below also
    // fix that order: alpha before beta.
    for (const auto& manifest : *found) text += manifest.name + " " + manifest.version + " " + manifest.entrypoint + "; ";
    return text;
}

void write_text(const fs::path& file, const std::string& text) {
    // The stream is flushed and closed when the function returns, so a discovery made right after
    // it reads the new text.
    std::ofstream out(file, std::ios::trunc);  // in place: the same inode, new contents
    out << text;
}

// A valid manifest whose one action has a tool route of its own.
nlohmann::json manifest(const std::string& name, const std::string& version = "1.0.0",
                        const std::string& entrypoint = "component") {
    auto manifest = testing::test_component_manifest(name);
    manifest["version"] = version;
    manifest["entrypoint"] = entrypoint;
    manifest["actions"][0]["tool"] = name + ".run";
    return manifest;
}

// Two components, one with its entrypoint in a subdirectory, under a root reached through a
// link; the other's manifest has a second hard link outside the root.
struct Installed {
    testing::TestComponentRoot components;
    fs::path link = components.scratch("link");
    fs::path alpha_manifest_elsewhere = components.scratch("alpha.json");

    // The hard link comes after the installs because it needs alpha's manifest to exist. Both
    // names then share one inode, and a write through either changes what the root holds.
    Installed() {
        components.install("alpha", nlohmann::json::object(), manifest("alpha"));
        components.install("beta", nlohmann::json::object(), manifest("beta", "1.0.0", "bin/run"));
        fs::create_directory_symlink(components.root(), link);
        fs::create_hard_link(at("alpha/component.json"), alpha_manifest_elsewhere);
    }
    fs::path at(const std::string& relative) const { return components.root() / relative; }
};

// However the root changes, the next discovery answers what a fresh scan answers, and while
// nothing changes the same discovery is kept.
TEST(ComponentRoot, KeepsItsDiscoveryUntilSomethingItReadChanges) {
    struct Case {
        const char* name;
        std::function<void(Installed&)> change;
        bool kept = true;  // false: a missing entrypoint may lie anywhere, so it is not kept
    };
    const std::vector<Case> cases = {
        {"a component installed",
         [](Installed& i) { i.components.install("gamma", nlohmann::json::object(), manifest("gamma")); }},
        {"a component removed", [](Installed& i) { fs::remove_all(i.at("alpha")); }},
        {"a component renamed", [](Installed& i) { fs::rename(i.at("alpha"), i.at("delta")); }},
        {"a manifest edited in place",
         [](Installed& i) { write_text(i.at("alpha/component.json"), manifest("alpha", "2.0.0").dump()); }},
        {"a manifest edited through another hard link",
         [](Installed& i) { write_text(i.alpha_manifest_elsewhere, manifest("alpha", "4.0.0").dump()); }},
        {"a manifest broken", [](Installed& i) { write_text(i.at("beta/component.json"), "{"); }},
        {"a manifest removed", [](Installed& i) { fs::remove(i.at("alpha/component.json")); }},
        {"an entrypoint removed", [](Installed& i) { fs::remove(i.at("beta/bin/run")); }, false},
        {"an entrypoint's directory moved", [](Installed& i) { fs::rename(i.at("beta/bin"), i.at("beta/old")); },
         false},
        {"an entrypoint made a directory",
         [](Installed& i) {
             // The path exists again afterwards, but as a directory, so a check for mere existence
             // would miss this change.
             fs::remove(i.at("alpha/component"));
             fs::create_directory(i.at("alpha/component"));
         }},
        {"the root's link pointed elsewhere",
         [](Installed& i) {
             const auto other = i.components.scratch("other");
             fs::copy(i.components.root(), other, fs::copy_options::recursive);
             // Without beta the copy's content differs from the first root's, so an answer kept
             // from the old target would show.
             fs::remove_all(other / "beta");
             const auto next = i.components.scratch("next-link");
             fs::create_directory_symlink(other, next);
             // Renaming over the old link replaces the link itself in one step; the path that the
             // ComponentRoot was given stays the same.
             fs::rename(next, i.link);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one change does not carry over into the next.
        Installed installed;
        ComponentRoot root(installed.link);
        const auto first = root.discovery();
        ASSERT_TRUE(*first) << first->error();
        EXPECT_EQ(described(*first), "alpha 1.0.0 component; beta 1.0.0 bin/run; ");
        EXPECT_EQ(root.discovery(), first) << "nothing changed, yet the root was scanned again";

        c.change(installed);
        const auto after = root.discovery();
        // Scans through the same link without the ComponentRoot, which gives the answer to measure
        // it by.
        const auto fresh = installed_components(installed.link);
        EXPECT_EQ(described(*after), described(fresh));
        // Guards the line above: if a change had no visible effect, a stale discovery would match
        // the fresh scan as well.
        EXPECT_NE(described(*after), described(*first));
        // Nothing has changed since `after`, so a kept discovery is returned again, while the
        // cases marked false must give a new one even though its content would be equal.
        EXPECT_EQ(root.discovery() == after, c.kept);
    }
}

// A manifest reached through a link may change where no watch sees it: every call scans.
TEST(ComponentRoot, ScansEveryTimeAManifestLiesBehindALink) {
    Installed installed;
    const auto outside = installed.components.scratch("beyond.json");
    fs::rename(installed.at("alpha/component.json"), outside);
    // The manifest is moved out and linked back before the ComponentRoot is made, so its first
    // discovery already goes through the link.
    fs::create_symlink(outside, installed.at("alpha/component.json"));
    ComponentRoot root(installed.link);
    const auto first = root.discovery();
    ASSERT_TRUE(*first) << first->error();

    // Rewrites the target in place, which alters neither the link nor a directory under the root;
    // a kept discovery would still say "alpha 1.0.0".
    write_text(outside, manifest("alpha", "3.0.0").dump());
    EXPECT_EQ(described(*root.discovery()), "alpha 3.0.0 component; beta 1.0.0 bin/run; ");
}

}  // namespace
}  // namespace quarvel::agent
