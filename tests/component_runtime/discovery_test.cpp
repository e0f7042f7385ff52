/*
 * Checks the scan that turns a root directory of installed components into a list of manifests. A
 * good scan gives the manifests sorted by directory name; one bad component fails the whole scan
 * with a single message, and nothing is returned for its valid neighbours. Each failure case
 * prepares a temporary root of its own, and its setup function returns the message to expect,
 * because the text contains paths that exist only once that root does.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "quarvel/component_runtime/discovery.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"

namespace quarvel::component_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TestComponentRoot;
using Json = nlohmann::json;

// Gives a component its own tool route. Routes must be unique across the whole root, so a test
// that installs several valid components has to set a different one for each.
Json manifest_with_route(const std::string& name, const std::string& route) {
    Json m = testing::test_component_manifest(name);
    m["actions"][0]["tool"] = route;
    return m;
}

// The components are installed as zeta, alpha, beta-2 and expected as alpha, beta-2, zeta, so
// neither installation order nor reverse order would pass.
TEST(InstalledComponentManifests, ReturnsValidComponentsInDirectoryNameOrder) {
    TestComponentRoot components;
    components.install("zeta", {}, manifest_with_route("zeta", "zeta.run"));
    components.install("alpha", {}, manifest_with_route("alpha", "alpha.run"));
    components.install("beta-2", {}, manifest_with_route("beta-2", "beta.run"));
    fs::create_directory(components.root() / "empty-dir");        // no component.json: skipped
    testing::write_file(components.root() / "README", "not a component");  // a file: skipped

    auto found = installed_component_manifests(components.root());
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> names;
    for (const auto& m : *found) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta-2", "zeta"}));
}

TEST(InstalledComponentManifests, FailsTheWholeScanWithTheFirstProblem) {
    struct Case {
        std::string what;
        // Prepares the root and returns the expected message.
        std::function<std::string(TestComponentRoot&)> setup;
    };
    std::vector<Case> cases = {
        {"empty root",
         [](TestComponentRoot& c) { return "no installed components discovered under " + c.root().string(); }},
        {"only a symbolic link to a valid component",
         [](TestComponentRoot& c) {
             // A real component outside the root, linked into it.
             fs::create_directories(c.scratch("elsewhere"));
             // The component is installed in the root first, so that it is complete, and then
             // moved out and replaced by a link. The scan does not follow the link, so the root
             // counts as empty although the target is valid.
             c.install("linked");
             fs::rename(c.root() / "linked", c.scratch("elsewhere/linked"));
             fs::create_directory_symlink(c.scratch("elsewhere/linked"), c.root() / "linked");
             return "no installed components discovered under " + c.root().string();
         }},
        {"missing root",
         [](TestComponentRoot& c) {
             // fs::remove deletes a directory only if it is empty, which holds here because
             // nothing has been installed yet.
             fs::remove(c.root());
             return "canonicalize component root " + c.root().string() + ": No such file or directory (os error 2)";
         }},
        {"root is a file",
         [](TestComponentRoot& c) {
             fs::remove(c.root());
             testing::write_file(c.root(), "x");
             return "component root is not a directory: " + c.root().string();
         }},
        {"directory/manifest name mismatch",
         [](TestComponentRoot& c) {
             // The directory is named files and its manifest says other. Both names are well
             // formed, so the mismatch is the one thing left to report.
             c.install("files", {}, testing::test_component_manifest("other"));
             return std::string("component directory/manifest mismatch: directory=files manifest=other");
         }},
        {"invalid manifest",
         [](TestComponentRoot& c) {
             Json m = testing::test_component_manifest("files");
             m["version"] = "1.2";
             c.install("files", {}, m);
             return "parse component manifest " + fs::canonical(c.root() / "files").string() +
                    "/component.json: component version must use MAJOR.MINOR.PATCH";
         }},
        {"entrypoint link escaping the directory",
         [](TestComponentRoot& c) {
             // The link target exists and is a regular file, so its place outside the component
             // directory is what gets it refused. The message names the resolved target, not the
             // link.
             fs::path dir = c.install("files");
             testing::write_file(c.scratch("outside-tool"), "#!/bin/sh\n");
             fs::remove(dir / "component");
             fs::create_symlink(c.scratch("outside-tool"), dir / "component");
             return "component entrypoint is outside component root or not a file: " +
                    fs::canonical(c.scratch("outside-tool")).string();
         }},
        {"entrypoint is a directory",
         [](TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::remove(dir / "component");
             fs::create_directory(dir / "component");
             return "component entrypoint is outside component root or not a file: " +
                    fs::canonical(dir / "component").string();
         }},
        {"missing entrypoint",
         [](TestComponentRoot& c) {
             fs::path dir = c.install("files");
             fs::remove(dir / "component");
             return "canonicalize component entrypoint " + fs::canonical(dir).string() +
                    "/component: No such file or directory (os error 2)";
         }},
        {"entrypoint holding a NUL byte (the file before it exists)",
         [](TestComponentRoot& c) {
             Json m = testing::test_component_manifest("files");
             // The length of 11 covers nine letters, the NUL and the x. Without it the string
             // would end at the NUL and name the installed file "component", which exists, and the
             // scan would succeed.
             m["entrypoint"] = std::string("component\0x", 11);
             fs::path dir = c.install("files", {}, m);
             return "parse component manifest " + fs::canonical(dir).string() +
                    "/component.json: component entrypoint must be a safe relative path";
         }},
        {"duplicate tool route across components",
         [](TestComponentRoot& c) {
             // Each manifest is valid by itself and the names differ; the clash shows only when
             // routes are compared across components.
             c.install("alpha", {}, manifest_with_route("alpha", "shared.run"));
             c.install("beta", {}, manifest_with_route("beta", "shared.run"));
             return std::string("duplicate installed component tool route: shared.run");
         }},
        {"manifest that is not UTF-8",
         [](TestComponentRoot& c) {
             fs::path dir = c.install("files");
             // The bytes are written straight to the file because nlohmann's default dump throws
             // on text that is not UTF-8.
             testing::write_file(dir / "component.json", "{\"name\":\"\xff\"}");
             return "read component manifest " + fs::canonical(dir).string() +
                    "/component.json: stream did not contain valid UTF-8";
         }},
    };
    for (const auto& c : cases) {
        TestComponentRoot components;
        // The setup must run before the scan: it changes the root and yields the expected text in
        // one step.
        std::string expected = c.setup(components);
        auto found = installed_component_manifests(components.root());
        ASSERT_FALSE(found) << c.what;
        EXPECT_EQ(found.error(), expected) << c.what;
    }
    // An empty root (a configured empty value) is a root that does not exist.
    auto empty = installed_component_manifests("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "canonicalize component root : No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvel::component_runtime
