#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/platform/durable.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> text(std::string value) { return value; }

TEST(SyncDirectory, NamesTheDirectoryInItsError) {
    TempDir dir;
    EXPECT_TRUE(sync_directory(dir.path()));
    auto missing = dir / "missing";
    auto result = sync_directory(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sync durable Agent journal directory " + missing.string() +
                                  ": No such file or directory (os error 2)");
}

TEST(DurableWrite, ReplacesTheTargetWithAPrivateCompleteFile) {
    TempDir dir;
    DurableFile file{dir / "record.json", dir / "record.json.tmp", "record"};
    write_file(file.target, "old");
    ASSERT_EQ(::chmod(file.target.c_str(), 0644), 0);
    // A temporary file left behind by a crash, readable by others.
    write_file(file.temporary, "a leftover that is longer than the new content");
    ASSERT_EQ(::chmod(file.temporary.c_str(), 0644), 0);

    ASSERT_TRUE(write_durable_file(file, [] { return text("{}"); }));
    EXPECT_EQ(read_file(file.target), "{}\n");
    EXPECT_EQ(file_mode(file.target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(DurableWrite, ExclusiveTemporaryRefusesALeftoverAndEncodeFailuresAreReported) {
    TempDir dir;
    DurableFile file{dir / "history.json", dir / "history.json.tmp", "Agent session history", CreateMode::Exclusive};
    ASSERT_TRUE(write_durable_file(file, [] { return text("{}"); }));
    EXPECT_EQ(read_file(file.target), "{}\n");
    EXPECT_EQ(file_mode(file.target), 0600u);

    write_file(file.temporary, "left behind");
    auto exclusive = write_durable_file(file, [] { return text("{}"); });
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().message, "create Agent session history: File exists (os error 17)");
    EXPECT_EQ(exclusive.error().step, DurableWriteError::Step::Create);
    EXPECT_EQ(exclusive.error().os_error, std::errc::file_exists);
    fs::remove(file.temporary);

    auto encode = write_durable_file(file, [] { return Result<std::string>(fail("bad value")); });
    ASSERT_FALSE(encode);
    EXPECT_EQ(encode.error().message, "encode Agent session history: bad value");
    EXPECT_EQ(encode.error().step, DurableWriteError::Step::Encode);
    EXPECT_EQ(read_file(file.target), "{}\n");
}

TEST(DurableWrite, ALinkAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    DurableFile file{dir / "record.json", dir / "record.json.tmp", "record"};
    write_file(dir / "elsewhere", "unrelated");
    fs::create_symlink(dir / "elsewhere", file.temporary);
    auto written = write_durable_file(file, [] { return text("{}"); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "create record: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_file(dir / "elsewhere"), "unrelated");
    EXPECT_FALSE(fs::exists(file.target));
}

TEST(DurableWrite, ExclusiveTargetCreatesOnceAndNeverReplaces) {
    TempDir dir;
    DurableFile file{dir / "device.key", dir / "device.key.vavu", "device key", CreateMode::ExclusiveTarget,
                     /*final_line_feed=*/false};
    ASSERT_TRUE(write_durable_file(file, std::string_view("secret-1")));
    EXPECT_EQ(read_file(file.target), "secret-1");
    EXPECT_EQ(file_mode(file.target), 0600u);

    auto again = write_durable_file(file, std::string_view("secret-2"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, DurableWriteError::Step::Activate);
    EXPECT_EQ(again.error().message, "activate device key: File exists (os error 17)");
    EXPECT_EQ(read_file(file.target), "secret-1");
    // The refused content does not linger under the temporary name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.key"});

    // A dangling link at the target counts as a file there: it is neither followed nor replaced.
    fs::remove(file.target);
    fs::create_symlink(dir / "target-of-link", file.target);
    auto linked = write_durable_file(file, std::string_view("secret-3"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().os_error, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir / "target-of-link"));
    EXPECT_TRUE(fs::is_symlink(file.target));
}

}  // namespace
}  // namespace quarvel::platform
