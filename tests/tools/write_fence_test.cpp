#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/testing/temp_dir.hpp"
#include "tools/write_fence.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WriteFence, OnlyExistingAbsoluteTargetsInsideARoot) {
    testing::TempDir temp("quarvel-fence");
    const fs::path base = fs::canonical(temp.path());
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "root-old");
    fs::create_directories(base / "other");
    testing::write_file(base / "root" / "a.txt", "a");
    testing::write_file(base / "root" / "sub" / "b.txt", "b");
    testing::write_file(base / "root-old" / "a.txt", "a");
    testing::write_file(base / "other" / "x.txt", "x");
    fs::create_symlink(base / "root" / "a.txt", base / "other" / "link-into-root");
    fs::create_symlink(base / "other" / "x.txt", base / "root" / "link-out-of-root");
    fs::create_directory_symlink(base / "other", base / "root" / "dir-out-of-root");
    const std::vector<fs::path> roots{base / "root"};

    auto at = [&](const std::string& relative) { return json{{"path", (base / relative).string()}}; };
    struct Case {
        std::string name;
        json arguments;
        std::vector<fs::path> roots;
        bool allowed;
    };
    std::vector<Case> cases{
        {"existing file in root", at("root/a.txt"), roots, true},
        {"nested file", at("root/sub/b.txt"), roots, true},
        {"the root itself", at("root"), roots, true},
        {"dot-dot back into root", at("other/../root/sub/../a.txt"), roots, true},
        {"link from outside into root", at("other/link-into-root"), roots, true},
        {"missing file inside root", at("root/new.txt"), roots, false},
        {"sibling sharing the prefix", at("root-old/a.txt"), roots, false},
        {"outside every root", at("other/x.txt"), roots, false},
        {"link in root pointing out", at("root/link-out-of-root"), roots, false},
        {"through a directory link out", at("root/dir-out-of-root/x.txt"), roots, false},
        {"dot-dot out of root", at("root/../other/x.txt"), roots, false},
        {"relative path", json{{"path", "root/a.txt"}}, roots, false},
        {"NUL byte after an allowed prefix",
         json{{"path", (base / "root/a.txt").string() + std::string(1, '\0') + "/../../other/x.txt"}}, roots, false},
        {"no roots configured", at("root/a.txt"), {}, false},
        {"missing path member", json{{"file", (base / "root/a.txt").string()}}, roots, false},
        {"path not a string", json{{"path", 7}}, roots, false},
        {"arguments not an object", json::array({(base / "root/a.txt").string()}), roots, false},
        {"second root admits", at("other/x.txt"), {base / "root", base / "other"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(write_target_allowed(c.arguments, c.roots), c.allowed) << c.name;
}

}  // namespace
}  // namespace quarvel::agent
