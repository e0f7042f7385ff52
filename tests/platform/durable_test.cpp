#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/platform/durable.hpp"
#include "quarvel/testing/file_faults.hpp"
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

// Which of the write's paths a fault is aimed at.
enum class On { Temporary, Target, Directory };

struct StepFault {
    const char* name;
    FileCall call;
    On on;
    int nth;  // which call of that kind on that path
    int error;
    DurableWriteError::Step step;
    const char* message;  // with {dir} for the directory's path
    bool activated;       // the new content was in place before the failing call
};

std::string expected_message(const StepFault& fault, const fs::path& dir) {
    std::string message = fault.message;
    if (auto at = message.find("{dir}"); at != std::string::npos) message.replace(at, 5, dir.string());
    return message;
}

TEST(DurableWrite, EachFailingStepKeepsTheEarlierFileAndSaysWhichStepFailedAndWhy) {
    using S = DurableWriteError::Step;
    const StepFault faults[] = {
        {"open the temporary", FileCall::Open, On::Temporary, 1, EMFILE, S::Create,
         "create record: Too many open files (os error 24)", false},
        {"restrict the temporary", FileCall::Chmod, On::Temporary, 1, EPERM, S::Create,
         "create record: Operation not permitted (os error 1)", false},
        {"write the content", FileCall::Write, On::Temporary, 1, ENOSPC, S::Encode,
         "encode record: No space left on device (os error 28)", false},
        {"write the final line feed", FileCall::Write, On::Temporary, 2, EDQUOT, S::Persist,
         "persist record: Disk quota exceeded (os error 122)", false},
        {"flush the file", FileCall::Sync, On::Temporary, 1, EIO, S::Persist,
         "persist record: Input/output error (os error 5)", false},
        {"close the file", FileCall::Close, On::Temporary, 1, EIO, S::Persist,
         "persist record: Input/output error (os error 5)", false},
        {"rename onto the target", FileCall::Rename, On::Target, 1, EROFS, S::Activate,
         "activate record: Read-only file system (os error 30)", false},
        {"restrict the target", FileCall::Chmod, On::Target, 1, EPERM, S::Secure,
         "secure record: Operation not permitted (os error 1)", true},
        {"open the directory", FileCall::Open, On::Directory, 1, EMFILE, S::SyncDirectory,
         "sync durable Agent journal directory {dir}: Too many open files (os error 24)", true},
        {"flush the directory", FileCall::Sync, On::Directory, 1, EIO, S::SyncDirectory,
         "sync durable Agent journal directory {dir}: Input/output error (os error 5)", true},
    };
    const std::pair<const char*, CreateMode> modes[] = {{"truncate", CreateMode::Truncate},
                                                        {"exclusive", CreateMode::Exclusive},
                                                        {"exclusive target", CreateMode::ExclusiveTarget}};
    for (const auto& [mode_name, mode] : modes) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(mode_name) + ": " + fault.name);
            TempDir dir;
            DurableFile file{dir / "record.json", dir / "record.json.tmp", "record", mode};
            // A key file is written only where none exists; the others replace one.
            const bool replaces = mode != CreateMode::ExclusiveTarget;
            if (replaces) {
                ASSERT_TRUE(write_durable_file(file, std::string_view("old")));
            }
            const fs::path aimed = fault.on == On::Temporary ? file.temporary
                                   : fault.on == On::Target  ? file.target
                                                             : dir.path();
            {
                testing::FailCall failing(fault.call, aimed, fault.error, fault.nth);
                auto written = write_durable_file(file, std::string_view("new"));
                ASSERT_TRUE(failing.fired());
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().step, fault.step);
                EXPECT_EQ(written.error().message, expected_message(fault, dir.path()));
            }
            std::vector<std::string> left = {"record.json"};
            if (fault.activated) {
                EXPECT_EQ(read_file(file.target), "new\n");
            } else if (replaces) {
                EXPECT_EQ(read_file(file.target), "old\n");
            } else {
                left.clear();
            }
            // Only a Truncate temporary that was opened stays, for the next write to reuse.
            const bool opened = !(fault.call == FileCall::Open && fault.on == On::Temporary);
            if (mode == CreateMode::Truncate && opened && !fault.activated) left.push_back("record.json.tmp");
            EXPECT_EQ(names_in(dir.path()), left);

            // Nothing the failure left behind stands in the way of the next write.
            if (!replaces && fault.activated) continue;
            ASSERT_TRUE(write_durable_file(file, std::string_view("again")));
            EXPECT_EQ(read_file(file.target), "again\n");
            EXPECT_EQ(file_mode(file.target), 0600u);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
        }
    }
}

TEST(DurableSteps, EachStepReportsTheSystemsRefusal) {
    TempDir dir;
    const auto file = dir / "record.json";
    write_file(file, "old");
    {
        testing::FailCall failing(FileCall::Chmod, dir.path(), EROFS);
        auto secured = secure_private_directory(dir.path());
        ASSERT_FALSE(secured);
        EXPECT_EQ(os_error_text(secured.error()), "Read-only file system (os error 30)");
    }
    {
        testing::FailCall failing(FileCall::Chmod, file, EPERM);
        auto secured = secure_private_file(file);
        ASSERT_FALSE(secured);
        EXPECT_EQ(secured.error(), std::errc::operation_not_permitted);
    }
    {
        write_file(dir / "next", "new");
        testing::FailCall failing(FileCall::Rename, file, EXDEV);
        auto activated = activate_state_file(dir / "next", file);
        ASSERT_FALSE(activated);
        EXPECT_EQ(os_error_text(activated.error()), "Invalid cross-device link (os error 18)");
        EXPECT_EQ(read_file(file), "old");
    }
    {
        testing::FailCall failing(FileCall::Close, dir.path(), EIO);
        auto synced = sync_directory(dir.path());
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error(),
                  "sync durable Agent journal directory " + dir.path().string() + ": Input/output error (os error 5)");
    }
    // With the faults gone, the steps work again.
    EXPECT_TRUE(secure_private_directory(dir.path()));
    EXPECT_TRUE(activate_state_file(dir / "next", file));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_TRUE(sync_directory(dir.path()));
}

}  // namespace
}  // namespace quarvel::platform
