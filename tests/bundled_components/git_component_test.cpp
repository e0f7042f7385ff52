// The bundled "git" component through its real executable, on a temporary repository with a
// local bare remote.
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

class GitComponent : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path repo = dir.path() / "repo";
    fs::path remote = dir.path() / "remote.git";

    void SetUp() override {
        git({"init", "-q", "--bare", remote.string()}, dir.path());
        git({"init", "-q", "-b", "main", repo.string()}, dir.path());
        git({"config", "user.name", "Test"});
        git({"config", "user.email", "test@example.invalid"});
        write_file(repo / "tracked.txt", "one\n");
        git({"add", "tracked.txt"});
        git({"commit", "-q", "-m", "first"});
        git({"remote", "add", "origin", remote.string()});
        git({"push", "-q", "-u", "origin", "main"});
    }

    void git(const std::vector<std::string>& args, std::optional<fs::path> cwd = std::nullopt) const {
        testing::ProcessOptions options;
        options.cwd = cwd.value_or(repo);
        auto result = testing::run_process("/usr/bin/git", args, options);
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    json call(const std::string& action, json arguments) const {
        arguments["project"] = repo.string();
        return bundled_testing::call_component("git", action, arguments);
    }
};

TEST_F(GitComponent, StatusDiffStageCommitAndPush) {
    write_file(repo / "tracked.txt", "one\ntwo\n");
    write_file(repo / "new file.txt", "fresh\n");
    git({"mv", "tracked.txt", "moved.txt"});

    auto status = call("status", json::object());
    ASSERT_EQ(status["status"], "executed") << status;
    EXPECT_EQ(status["result"]["branch"], "main");
    EXPECT_EQ(status["result"]["upstream"], "origin/main");
    EXPECT_EQ(status["result"]["ahead"], 0);
    EXPECT_EQ(status["result"]["entries"], json::parse(R"([
        {"path":"moved.txt","orig_path":"tracked.txt","index":"R","worktree":"M","kind":"renamed"},
        {"path":"new file.txt","kind":"untracked"}])"));

    auto unstaged = call("diff", json::object());
    EXPECT_NE(unstaged["result"]["diff"].get<std::string>().find("+two"), std::string::npos) << unstaged;
    auto staged = call("diff", {{"staged", true}});
    EXPECT_EQ(staged["result"]["diff"].get<std::string>().find("+two"), std::string::npos) << staged;

    EXPECT_EQ(call("stage", {{"paths", {"moved.txt", "new file.txt"}}})["status"], "executed");
    auto committed = call("commit", {{"message", "second; $(touch pwned)"}});
    ASSERT_EQ(committed["status"], "executed") << committed;
    EXPECT_EQ(committed["result"]["commit"].get<std::string>().size(), 40u);
    EXPECT_FALSE(fs::exists(repo / "pwned"));
    EXPECT_EQ(call("commit", {{"message", "again"}})["error"]["code"], "nothing_to_commit");

    EXPECT_EQ(call("status", json::object())["result"]["ahead"], 1);
    auto pushed = call("push", json::object());
    ASSERT_EQ(pushed["status"], "executed") << pushed;
    EXPECT_EQ(call("status", json::object())["result"]["ahead"], 0);
}

TEST_F(GitComponent, RepositoryHooksNeverRun) {
    // A post-commit hook runs even when verification is skipped; only the hooks path stops it.
    const auto hook = repo / ".git/hooks/post-commit";
    write_file(hook, "#!/bin/sh\ntouch \"$(git rev-parse --show-toplevel)/hook-ran\"\n");
    fs::permissions(hook, fs::perms::owner_all);
    write_file(repo / "tracked.txt", "changed\n");
    EXPECT_EQ(call("stage", {{"paths", {"tracked.txt"}}})["status"], "executed");
    auto committed = call("commit", {{"message", "with a hook present"}});
    EXPECT_EQ(committed["status"], "executed") << committed;
    EXPECT_FALSE(fs::exists(repo / "hook-ran"));
}

TEST_F(GitComponent, FailuresAreErrorsWithGitsMessage) {
    struct Case {
        const char* name;
        const char* action;
        json arguments;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"stage a missing path", "stage", {{"paths", {"nope.txt"}}}, "git_failed"},
        {"stage nothing", "stage", {{"paths", json::array()}}, "invalid_arguments"},
        {"an option as a path is only a path", "stage", {{"paths", {"--all"}}}, "git_failed"},
        {"empty message", "commit", {{"message", ""}}, "invalid_arguments"},
        {"remote looking like an option", "push", {{"remote", "--mirror"}}, "invalid_arguments"},
        {"unknown remote", "push", {{"remote", "nowhere"}}, "git_failed"},
        {"unknown argument", "status", {{"verbose", true}}, "invalid_arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = call(c.action, c.arguments);
        EXPECT_EQ(payload["status"], "error") << payload;
        EXPECT_EQ(payload["error"]["code"], c.code) << payload;
        if (c.code == "git_failed") {
            EXPECT_FALSE(payload["error"]["message"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(call("status", json::object())["status"], "executed");
    fs::remove_all(repo);
    EXPECT_EQ(call("status", json::object())["error"]["code"], "not_found");
}

}  // namespace
}  // namespace quarvel
