// The bundled "filesystem" component through its real executable.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "component_call.hpp"
#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class FilesystemComponent : public ::testing::Test {
protected:
    testing::TempDir dir;

    json call(const std::string& action, const json& arguments) const {
        return bundled_testing::call_component("filesystem", action, arguments);
    }
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(FilesystemComponent, ListsSortedEntriesWithTypesAndSizes) {
    write_file(dir.path() / "b.txt", "12345");
    write_file(dir.path() / "a.txt", "");
    fs::create_directory(dir.path() / "c");
    fs::create_symlink("a.txt", dir.path() / "d");
    auto payload = call("list", {{"path", dir.path().string()}});
    ASSERT_EQ(payload["status"], "executed") << payload;
    EXPECT_EQ(payload["result"], json::parse(R"({"entries":[
        {"name":"a.txt","type":"file","size":0}, {"name":"b.txt","type":"file","size":5},
        {"name":"c","type":"directory"}, {"name":"d","type":"symlink"}], "truncated": false})"));
    auto limited = call("list", {{"path", dir.path().string()}, {"limit", 2}});
    EXPECT_EQ(limited["result"]["entries"].size(), 2u);
    EXPECT_EQ(limited["result"]["truncated"], true);
}

TEST_F(FilesystemComponent, ReadsTextOrBase64InParts) {
    write_file(dir.path() / "text", "héllo world");
    write_file(dir.path() / "binary", std::string("\x00\xff\x01", 3));
    struct Case {
        const char* name;
        json arguments;
        json expected;
    };
    const std::vector<Case> cases = {
        {"whole text", {{"path", at("text")}}, {{"content", "héllo world"}, {"size", 12}, {"truncated", false}}},
        {"a part", {{"path", at("text")}, {"offset", 7}, {"length", 3}}, {{"content", "wor"}, {"truncated", true}}},
        {"past the end", {{"path", at("text")}, {"offset", 50}}, {{"content", ""}, {"truncated", false}}},
        {"bytes that are not UTF-8", {{"path", at("binary")}}, {{"content_base64", "AP8B"}, {"size", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = call("read", c.arguments);
        ASSERT_EQ(payload["status"], "executed") << payload;
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(payload["result"][key], value) << key;
    }
}

TEST_F(FilesystemComponent, WritesAtomicallyKeepingTheModeAndRefusingLinksUnlessAsked) {
    write_file(dir.path() / "kept", "old");
    ::chmod(at("kept").c_str(), 0640);
    auto payload = call("write", {{"path", at("kept")}, {"content", "new"}});
    ASSERT_EQ(payload["status"], "executed") << payload;
    EXPECT_EQ(payload["result"]["bytes_written"], 3);
    EXPECT_EQ(read_file(dir.path() / "kept"), "new");
    EXPECT_EQ(fs::status(dir.path() / "kept").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    EXPECT_EQ(call("write", {{"path", at("deep/er/file")}, {"content_base64", "AP8B"}, {"create_parents", true}})["status"],
              "executed");
    EXPECT_EQ(read_file(dir.path() / "deep/er/file"), std::string("\x00\xff\x01", 3));

    fs::create_symlink("kept", dir.path() / "link");
    EXPECT_EQ(call("write", {{"path", at("link")}, {"content", "x"}})["error"]["code"], "invalid_arguments");
    EXPECT_EQ(read_file(dir.path() / "kept"), "new");
    EXPECT_EQ(call("write", {{"path", at("link")}, {"content", "through"}, {"follow_symlinks", true}})["status"],
              "executed");
    EXPECT_EQ(read_file(dir.path() / "kept"), "through");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));

    // Nothing but the files themselves is left in the directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "kept", "link"}));
}

TEST_F(FilesystemComponent, FailuresHaveStableCodes) {
    write_file(dir.path() / "file", "x");
    fs::create_directory(dir.path() / "sub");
    struct Case {
        const char* name;
        const char* action;
        json arguments;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"missing file", "read", {{"path", at("nope")}}, "not_found"},
        {"relative path", "read", {{"path", "file"}}, "invalid_arguments"},
        {"list a file", "list", {{"path", at("file")}}, "not_a_directory"},
        {"read a directory", "read", {{"path", at("sub")}}, "is_a_directory"},
        {"write a directory", "write", {{"path", at("sub")}, {"content", "x"}}, "is_a_directory"},
        {"write without parents", "write", {{"path", at("no/such/file")}, {"content", "x"}}, "not_found"},
        {"both contents", "write", {{"path", at("f2")}, {"content", "x"}, {"content_base64", "eA=="}}, "invalid_arguments"},
        {"bad base64", "write", {{"path", at("f2")}, {"content_base64", "e*=="}}, "invalid_arguments"},
        {"length too large", "read", {{"path", at("file")}, {"length", 2000000}}, "invalid_arguments"},
        {"unknown argument", "list", {{"path", at("sub")}, {"recursive", true}}, "invalid_arguments"},
        {"wrong type", "write", {{"path", at("f2")}, {"content", "x"}, {"create_parents", "yes"}}, "invalid_arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = call(c.action, c.arguments);
        EXPECT_EQ(payload["status"], "error") << payload;
        EXPECT_EQ(payload["error"]["code"], c.code) << payload;
    }
    if (::geteuid() != 0) {
        ::chmod(at("file").c_str(), 0);
        EXPECT_EQ(call("read", {{"path", at("file")}})["error"]["code"], "permission_denied");
    }
}

}  // namespace
}  // namespace quarvel
