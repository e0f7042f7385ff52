/*
 * Checks is_journal_stream, which decides whether a descriptor is the stream that a
 * "<device>:<inode>" text names. The text for each case is built from the numbers fstat gives for
 * a file just opened, so the test holds on whatever file system the temporary directory is on.
 */
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/journal_stream.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

// Only the very stream JOURNAL_STREAM names counts: another open file, even on the same device,
// is not the journal, and a value that is not "<device>:<inode>" names nothing.
TEST(JournalStream, OnlyTheNamedDeviceAndInodeCount) {
    testing::TempDir dir;
    const int journal = ::open((dir.path() / "journal").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const int other = ::open((dir.path() / "other").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(journal, 0);
    ASSERT_GE(other, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(journal, &status), 0);
    const auto device = std::to_string(status.st_dev);
    const auto inode = std::to_string(status.st_ino);
    // It only has to differ from the inode of journal; no file needs to have this number.
    const auto wrong_inode = std::to_string(status.st_ino + 1);

    struct Case {
        const char* name;
        // Nothing stands for an unset variable, which is kept apart from one that is set but
        // empty.
        std::optional<std::string> value;
        int fd;
        bool expected;
    };
    // With device 8 and inode 1234, only "8:1234" counts: "81234", "8:1234:0" and " 8:1234" are
    // all refused. The last row has the right text but descriptor 1048576, far above those opened
    // here, so there is no file to compare with.
    const std::vector<Case> cases = {
        {"the named stream", device + ":" + inode, journal, true},
        {"another file on the same device", device + ":" + inode, other, false},
        {"the inode of another file", device + ":" + wrong_inode, journal, false},
        {"another device", std::to_string(status.st_dev + 1) + ":" + inode, journal, false},
        {"unset", std::nullopt, journal, false},
        {"empty", "", journal, false},
        {"no colon", device + inode, journal, false},
        {"a third field", device + ":" + inode + ":0", journal, false},
        {"white space", " " + device + ":" + inode, journal, false},
        {"no device", ":" + inode, journal, false},
        {"no inode", device + ":", journal, false},
        {"a closed descriptor", device + ":" + inode, 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_journal_stream(c.value, c.fd), c.expected);
    }
    ::close(journal);
    ::close(other);
}

}  // namespace
}  // namespace quarvel::agent
