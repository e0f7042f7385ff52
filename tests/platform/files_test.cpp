#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/platform/files.hpp"
#include "quarvel/platform/io.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(OsErrorText, ShowsTheDescriptionAndTheNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
    // An error of another kind shows only its own message.
    EXPECT_EQ(os_error_text(std::make_error_code(std::future_errc::no_state)),
              std::make_error_code(std::future_errc::no_state).message());
}

TEST(ReadFile, ReadsRegularFilesUpToTheCapAndRefusesEverythingElse) {
    TempDir dir("quarvel-read");
    write_file(dir / "small", "hello\n");
    write_file(dir / "empty", "");
    write_file(dir / "at-cap", std::string(64, 'x'));
    write_file(dir / "over-cap", std::string(65, 'x'));
    // Far larger than any cap, and nothing allocated on disk: refused from its size alone.
    write_file(dir / "sparse", "x");
    fs::resize_file(dir / "sparse", std::uintmax_t{1} << 40);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "small", dir / "link");

    struct Case {
        std::string name;
        fs::path path;
        std::optional<std::string> content;  // nothing: it fails with `error`
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"small file", dir / "small", "hello\n"},
        {"empty file", dir / "empty", ""},
        {"exactly the cap", dir / "at-cap", std::string(64, 'x')},
        {"a symbolic link is followed", dir / "link", "hello\n"},
        {"one byte over the cap", dir / "over-cap", std::nullopt, "file is larger than 64 bytes"},
        {"sparse terabyte", dir / "sparse", std::nullopt, "file is larger than 64 bytes"},
        // Opening a FIFO for reading would wait for a writer; it is refused at once instead.
        {"FIFO without a writer", dir / "fifo", std::nullopt, "not a regular file"},
        {"character device", "/dev/zero", std::nullopt, "not a regular file"},
        {"directory", dir.path(), std::nullopt, "Is a directory (os error 21)"},
        {"missing", dir / "missing", std::nullopt, "No such file or directory (os error 2)"},
        {"NUL in the name", fs::path((dir / "small").string() + std::string(1, '\0') + "x"), std::nullopt,
         "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_file(c.path, 64);
        if (c.content) {
            EXPECT_TRUE(read.ok() && *read == *c.content) << (read.ok() ? *read : read.error().message());
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    auto missing = read_file(dir / "missing", 64);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_FALSE(read_file(dir.path(), 64).error().not_found());
}

TEST(ReadFile, AFileWhoseSizeSaysNothingIsStillReadWholeAndCapped) {
    // Files under /proc report a size of 0 and are read until their end.
    auto status = read_file("/proc/self/status", small_file_limit);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->rfind("Name:", 0), 0u);
    EXPECT_EQ(status->back(), '\n');
    auto capped = read_file("/proc/self/status", 16);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().kind(), FileError::Kind::TooLarge);
}

TEST(ReadFile, ReadsPastTheFirstBufferAndFromAnOpenDescriptor) {
    TempDir dir("quarvel-read");
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
    write_file(dir / "big", big);
    auto whole = read_file(dir / "big", small_file_limit);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(*whole, big);

    int fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileDescriptor in(fd);
    ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
    auto rest = read_descriptor(in.get(), small_file_limit);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, big.substr(10));
}

TEST(ReadUtf8File, RefusesBytesThatAreNotUtf8) {
    TempDir dir("quarvel-read");
    write_file(dir / "text", "gr\xc3\xbc\xc3\x9f");
    write_file(dir / "binary", "a\xff");
    EXPECT_EQ(read_utf8_file(dir / "text", 64).value(), "gr\xc3\xbc\xc3\x9f");
    auto binary = read_utf8_file(dir / "binary", 64);
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(binary.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_utf8_file(dir / "missing", 64).error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvel::platform
