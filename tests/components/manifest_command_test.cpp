/*
 * Runs the component-manifest command on good, broken and unreadable inputs and compares its exit
 * code, standard output and standard error exactly. All inputs are prepared in one temporary
 * directory first; the table then pairs each path with its result, and the loop starts the agent
 * once for each row.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

TEST(ComponentManifestCommand, PrintsTheSummaryOrTheExactError) {
    testing::TempDir dir("quarvel-manifest");
    const std::string valid = (dir / "valid.json").string();
    // The action and the unknown homepage field are accepted but leave no trace in the expected
    // summary, which has one line for name, version, runtime and entrypoint and then one for each
    // capability.
    testing::write_file(valid, R"({"name":"files","version":"1.2.3-rc.1","runtime":"process","entrypoint":"bin/files",
        "capabilities":["fs.read","fs.write"],"actions":[{"name":"read","tool":"fs.read","capability":"fs.read"}],
        "homepage":"ignored"})");
    const std::string invalid = (dir / "invalid.json").string();
    testing::write_file(invalid, R"({"name":"files","version":"1.2","runtime":"process","entrypoint":"x","capabilities":["a.b"]})");
    const std::string duplicate = (dir / "duplicate.json").string();
    // The second key's closing quote is the 18th character, which is the column the error names.
    testing::write_file(duplicate, R"({"name":"a","name":"b"})");
    // Only the path is made; no file is written, so opening it must fail.
    const std::string missing = (dir / "missing.json").string();
    // Reading a FIFO would wait for a writer forever; it is refused at once.
    const std::string fifo = (dir / "fifo.json").string();
    // Without the FIFO this case would report a missing file instead, so the test stops here if it
    // cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 50 MB that take no disk space: refused from its size, never read into memory.
    const std::string huge = (dir / "huge.json").string();
    // The file must exist before resize_file can extend it.
    testing::write_file(huge, "{");
    std::filesystem::resize_file(huge, 50'000'000);

    struct Case {
        std::string path;
        int exit_code;
        std::string out;
        std::string err;
    };
    std::vector<Case> cases = {
        {valid, 0, "files 1.2.3-rc.1 Process bin/files\n  fs.read\n  fs.write\n", ""},
        {invalid, 1, "", "invalid component manifest " + invalid + ": component version must use MAJOR.MINOR.PATCH\n"},
        {duplicate, 1, "",
         "invalid component manifest " + duplicate +
             ": invalid component manifest: duplicate field `name` at line 1 column 18\n"},
        {missing, 1, "", "read component manifest " + missing + ": No such file or directory (os error 2)\n"},
        {dir.path().string(), 1, "",
         "read component manifest " + dir.path().string() + ": Is a directory (os error 21)\n"},
        {fifo, 1, "", "read component manifest " + fifo + ": not a regular file\n"},
        {huge, 1, "", "read component manifest " + huge + ": file is larger than 1048576 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = testing::run_agent({"component-manifest", c.path});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

}  // namespace
}  // namespace quarvel::agent
