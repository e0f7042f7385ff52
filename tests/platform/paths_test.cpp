#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/platform/paths.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathWithin, ComparesComponentsNotTextPrefixes) {
    struct Case {
        fs::path path, root;
        bool within;
    };
    const std::vector<Case> cases{
        {"/srv/data", "/srv/data", true},
        {"/srv/data/a/b", "/srv/data", true},
        {"/srv/data/", "/srv/data", true},
        {"/srv/data", "/srv/data/", true},
        {"/srv/data-old/a", "/srv/data", false},
        {"/srv/database", "/srv/data", false},
        {"/srv", "/srv/data", false},
        {"/anything/at/all", "/", true},
        {"relative/a", "/relative", false},
        {"/relative/a", "relative", false},
        // An empty root names no place: nothing is within it, not even an empty path.
        {"/srv/data", "", false},
        {"relative", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " in '" + c.root.string() + "'");
        EXPECT_EQ(path_within(c.path, c.root), c.within);
    }
}

TEST(CanonicalPath, ResolvesLinksAndRefusesWhatNamesNothing) {
    testing::TempDir dir("quarvel-paths");
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real" / "sub");
    fs::create_directory_symlink(base / "real", base / "link");

    EXPECT_EQ(canonical_path(base / "link" / "sub" / ".." / "sub").value(), base / "real" / "sub");
    struct Case {
        std::string name;
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases{
        {"empty", "", "No such file or directory (os error 2)"},
        {"missing", base / "missing", "No such file or directory (os error 2)"},
        // Cut short at the NUL byte it would name an existing directory.
        {"NUL byte", fs::path((base / "real").string() + std::string(1, '\0') + "/x"),
         "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = canonical_path(c.path);
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error().message(), c.error);
    }
}

}  // namespace
}  // namespace quarvel::platform
