#include <gtest/gtest.h>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

TEST(ComponentManifestCommand, PrintsTheSummaryOrTheExactError) {
    testing::TempDir dir("quarvel-manifest");
    const std::string valid = (dir / "valid.json").string();
    testing::write_file(valid, R"({"name":"files","version":"1.2.3-rc.1","runtime":"process","entrypoint":"bin/files",
        "capabilities":["fs.read","fs.write"],"actions":[{"name":"read","tool":"fs.read","capability":"fs.read"}],
        "homepage":"ignored"})");
    const std::string invalid = (dir / "invalid.json").string();
    testing::write_file(invalid, R"({"name":"files","version":"1.2","runtime":"process","entrypoint":"x","capabilities":["a.b"]})");
    const std::string duplicate = (dir / "duplicate.json").string();
    testing::write_file(duplicate, R"({"name":"a","name":"b"})");
    const std::string missing = (dir / "missing.json").string();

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
    };
    for (const auto& c : cases) {
        auto result = testing::run_agent({"component-manifest", c.path});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.path;
        EXPECT_EQ(result.out, c.out) << c.path;
        EXPECT_EQ(result.err, c.err) << c.path;
    }
}

}  // namespace
}  // namespace quarvel::agent
