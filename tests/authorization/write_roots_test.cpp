/*
 * Runs parse_write_roots against real directories and symlinks, because its result depends on what
 * the file system holds. The fixture builds a fresh temporary tree for each test and removes it
 * afterwards. Accepted settings are compared with the resolved directories, refused ones with the
 * exact error text. The last test starts from the environment variable and goes through Settings
 * and configured_write_roots, so it has to put that process-wide variable back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "authorization/capability_policy.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;

class WriteRoots : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarvel-write-roots-XXXXXX").string();
        // mkdtemp replaces the X characters inside this buffer, so pattern then holds the name of
        // the directory it created.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Parsed roots come back resolved, and the expected ones are built from base_. If the
        // temporary directory is itself reached through a link, an unresolved base_ would not
        // match them.
        base_ = fs::canonical(pattern);
        fs::create_directories(base_ / "work");
        // The name begins with that of its sibling, which shows that two roots are not merged on a
        // shared text prefix.
        fs::create_directories(base_ / "workshop");
        fs::create_directories(base_ / "other");
        std::ofstream(base_ / "plain-file") << "x";
        fs::create_directory_symlink(base_ / "work", base_ / "link-to-work");
        fs::create_directories(base_ / "work" / "inner");
        // The link sits in base_ but points into work, so link-to-inner/.. is work when the link
        // is followed, and base_ when the text is merely shortened.
        fs::create_directory_symlink(base_ / "work" / "inner", base_ / "link-to-inner");
    }
    // remove_all deletes a symlink itself and does not follow it.
    void TearDown() override { fs::remove_all(base_); }

    std::string at(const std::string& name) const { return (base_ / name).string(); }

    fs::path base_;
};

TEST_F(WriteRoots, AcceptedSettings) {
    struct Case {
        std::string setting;
        std::vector<std::string> roots;  // names under the temp base
    };
    const std::vector<Case> cases = {
        {at("work"), {"work"}},
        {at("work") + ":" + at("other"), {"work", "other"}},
        {at("other") + ":" + at("work"), {"other", "work"}},
        // Duplicates, also through a link or dot segments, collapse to the first occurrence.
        {at("work") + ":" + at("link-to-work"), {"work"}},
        {at("link-to-work") + ":" + at("other") + ":" + at("work"), {"work", "other"}},
        {at("other/../work/.") + ":" + at("work"), {"work"}},
        // ".." after a link leaves the link's target, not the link's own folder.
        {at("link-to-inner/..") + ":" + at("work"), {"work"}},
        {at("workshop") + ":" + at("work"), {"workshop", "work"}},
    };
    for (const auto& c : cases) {
        auto roots = parse_write_roots(c.setting);
        ASSERT_TRUE(roots.ok()) << c.setting << ": " << roots.error();
        std::vector<fs::path> expected;
        for (const auto& name : c.roots) expected.push_back(base_ / name);
        // Vector equality checks order and count too: link-to-work, other, work must give work,
        // other, with the later work dropped.
        EXPECT_EQ(*roots, expected) << c.setting;
    }
}

TEST_F(WriteRoots, UnsetOrEmptyMeansNone) {
    // A setting that is empty as a whole succeeds with no roots, unlike an empty entry between
    // colons, which is refused.
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto roots = parse_write_roots(setting);
        ASSERT_TRUE(roots.ok());
        EXPECT_TRUE(roots->empty());
    }
}

TEST_F(WriteRoots, RefusedSettingsNameTheirCause) {
    const std::string missing = at("missing");
    struct Case {
        std::string setting;
        std::string message;
    };
    // A doubled or trailing colon leaves an empty entry, which counts as not absolute even beside
    // a valid one. When a path cannot be resolved, the message repeats the entry as written, with
    // its link and dots.
    const std::vector<Case> cases = {
        {at("work") + "::" + at("other"), "QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths"},
        {at("work") + ":", "QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths"},
        {"relative/dir", "QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths"},
        {at("work") + ":./work", "QUARVEL_VAVU_WRITE_ROOTS must contain only absolute paths"},
        {missing, "canonicalize write root " + missing + ": No such file or directory"},
        {at("work") + ":" + at("link-to-work") + "/../missing",
         "canonicalize write root " + at("link-to-work") + "/../missing: No such file or directory"},
        {at("plain-file"), "configured write root is not a directory: " + at("plain-file")},
    };
    for (const auto& c : cases) {
        auto roots = parse_write_roots(c.setting);
        ASSERT_FALSE(roots.ok()) << c.setting;
        EXPECT_EQ(roots.error(), c.message) << c.setting;
    }
}

TEST_F(WriteRoots, ReadsTheEnvironmentVariable) {
    const char* name = "QUARVEL_VAVU_WRITE_ROOTS";
    const char* saved = getenv(name);
    // Copied into a string because the pointer from getenv may stop being valid once the variable
    // is changed.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ASSERT_EQ(setenv(name, (at("link-to-work") + ":" + at("other")).c_str(), 1), 0);
    auto roots = configured_write_roots(Settings::from_environment());
    ASSERT_EQ(unsetenv(name), 0);
    auto unset = configured_write_roots(Settings::from_environment());
    ASSERT_EQ(setenv(name, "\xff/not-utf8", 1), 0);
    auto invalid = configured_write_roots(Settings::from_environment());
    // The three results are examined only after this restore, since a failing ASSERT leaves the
    // test at once.
    if (previous) setenv(name, previous->c_str(), 1); else unsetenv(name);

    ASSERT_TRUE(roots.ok()) << roots.error();
    EXPECT_EQ(*roots, (std::vector<fs::path>{base_ / "work", base_ / "other"}));
    ASSERT_TRUE(unset.ok());
    EXPECT_TRUE(unset->empty());
    ASSERT_TRUE(invalid.ok());  // not valid UTF-8 counts as unset
    EXPECT_TRUE(invalid->empty());
}

}  // namespace
}  // namespace quarvel::agent
