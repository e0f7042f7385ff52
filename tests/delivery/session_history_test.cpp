// The session history "accepted-sessions.json" on real files: loading rules, the exact stored
// form, the 512-entry limit and remember_session.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "delivery/session_history.hpp"
#include "delivery_testing.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using delivery_testing::file_names;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

SessionId session(std::string id) { return SessionId::create(std::move(id)).value(); }

std::vector<std::string> texts(const std::vector<SessionId>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.str());
    return out;
}

std::vector<SessionId> numbered(int count) {
    std::vector<SessionId> sessions;
    for (int i = 0; i < count; ++i) sessions.push_back(session(fmt::format("s-{:03}", i)));
    return sessions;
}

std::string listing(int count) {
    std::string text = R"({"sessions":[)";
    for (int i = 0; i < count; ++i) text += fmt::format("{}\"s-{:03}\"", i == 0 ? "" : ",", i);
    return text + "]}";
}

struct FileStamp {
    ino_t inode = 0;
    struct timespec modified {};
};

FileStamp stamp(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
}

TEST(SessionHistoryLoad, FollowsTheFileRules) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<std::string> sessions;
        std::string error;  // empty: loads
        bool error_is_prefix = false;
    };
    std::vector<std::string> all_512;
    for (const auto& s : numbered(512)) all_512.push_back(s.str());
    std::string one_id_513_times = R"({"sessions":["a")";
    for (int i = 1; i < 513; ++i) one_id_513_times += R"(,"a")";
    one_id_513_times += "]}";
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, {}, ""},
        {"empty list", R"({"sessions":[]})", {}, ""},
        {"later duplicates dropped", R"({"sessions":["b","a","b","c","a"],"note":1})", {"b", "a", "c"}, ""},
        {"512 entries", listing(512), all_512, ""},
        {"513 entries", listing(513), {}, "Agent session history exceeds 512 entries"},
        // The limit counts the file's entries, before duplicates are dropped.
        {"513 copies of one id", one_id_513_times, {}, "Agent session history exceeds 512 entries"},
        {"sessions missing", R"({"other":[]})", {}, "decode Agent session history: missing field `sessions`", true},
        {"duplicate field", R"({"sessions":[],"sessions":[]})", {},
         "decode Agent session history: duplicate field `sessions`", true},
        {"invalid session id", R"({"sessions":["ok",""]})", {},
         "decode Agent session history: identifier must not be empty", true},
        {"not JSON", "sessions", {}, "decode Agent session history: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / accepted_sessions_file_name;
        if (c.file) write_file(path, *c.file);
        auto loaded = load_session_history(path);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(texts(*loaded), c.sessions);
        } else {
            ASSERT_FALSE(loaded);
            if (c.error_is_prefix)
                EXPECT_EQ(loaded.error().substr(0, c.error.size()), c.error) << loaded.error();
            else
                EXPECT_EQ(loaded.error(), c.error);
        }
        EXPECT_EQ(fs::exists(path), c.file.has_value());
    }
}

TEST(SessionHistoryLoad, ADirectoryInsteadOfTheFileIsAReadError) {
    TempDir dir;
    fs::create_directories(dir / accepted_sessions_file_name);
    auto loaded = load_session_history(dir / accepted_sessions_file_name);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "read Agent session history: Is a directory (os error 21)");
}

TEST(SessionHistoryStore, WritesTheExactFormPrivately) {
    struct Case {
        const char* name;
        std::vector<SessionId> sessions;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"two sessions", {session("s-1"), session("s \"2\"")},
         "{\n  \"sessions\": [\n    \"s-1\",\n    \"s \\\"2\\\"\"\n  ]\n}\n"},
        {"none", {}, "{\n  \"sessions\": []\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / accepted_sessions_file_name;
        // Twice: the second write replaces the first and leaves nothing else behind.
        ASSERT_TRUE(store_session_history(path, {session("old")}));
        auto stored = store_session_history(path, c.sessions);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_EQ(file_mode(path), 0600u);
        EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{accepted_sessions_file_name});
        auto loaded = load_session_history(path);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.sessions);
    }
}

TEST(SessionHistoryStore, RefusesMoreThan512AndNamesFailedSteps) {
    TempDir dir;
    auto path = dir / accepted_sessions_file_name;
    EXPECT_TRUE(store_session_history(path, numbered(512)));
    auto too_many = store_session_history(dir / "other.json", numbered(513));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "Agent session history exceeds 512 entries");
    EXPECT_FALSE(fs::exists(dir / "other.json"));

    // A directory at the history path: the rename fails, and the fresh temporary goes with
    // the failure.
    TempDir blocked;
    fs::create_directories(blocked / accepted_sessions_file_name);
    auto refused = store_session_history(blocked / accepted_sessions_file_name, {session("s-1")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "activate Agent session history: Is a directory (os error 21)");
    EXPECT_EQ(file_names(blocked.path()), std::vector<std::string>{accepted_sessions_file_name});

    // Without a state directory there is nothing to create the file in.
    auto missing = store_session_history(dir / "absent" / accepted_sessions_file_name, {session("s-1")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "create Agent session history: No such file or directory (os error 2)");
}

TEST(SessionHistoryRemember, AddsOnceAndStopsAt512) {
    TempDir dir;
    auto path = dir / accepted_sessions_file_name;
    ASSERT_TRUE(remember_session(path, session("s-1")));
    ASSERT_TRUE(remember_session(path, session("s-2")));
    EXPECT_EQ(read_file(path), "{\n  \"sessions\": [\n    \"s-1\",\n    \"s-2\"\n  ]\n}\n");

    // Already listed: the file is not written again.
    auto before = stamp(path);
    ASSERT_TRUE(remember_session(path, session("s-1")));
    auto after = stamp(path);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);

    ASSERT_TRUE(store_session_history(path, numbered(512)));
    auto full_text = read_file(path);
    auto full = remember_session(path, session("s-new"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Agent accepted-session journal is full at 512 entries");
    EXPECT_EQ(read_file(path), full_text);
    // A listed session needs no room.
    EXPECT_TRUE(remember_session(path, session("s-511")));

    // A broken history is reported, never overwritten.
    write_file(path, "{");
    auto broken = remember_session(path, session("s-1"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().substr(0, 30), "decode Agent session history: ");
    EXPECT_EQ(read_file(path), "{");
}

}  // namespace
}  // namespace quarvel::agent
