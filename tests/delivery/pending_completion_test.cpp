// The pending completion journal on real files: the exact stored form and modes, replacing a
// task's file, every load check, removing and quarantining.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "delivery/journal_names.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery_testing.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using delivery_testing::failed_record;
using delivery_testing::file_names;
using delivery_testing::succeeded_record;
using testing::CapturedEvents;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TaskId task(std::string id) { return TaskId::create(std::move(id)).value(); }

// A valid journal text for `task_id`, written compactly and with its fields in another order
// than the agent writes them: the reader must not care.
std::string journal_text(const std::string& task_id) {
    return fmt::format(
        R"({{"completed":{{"outcome":{{"result":{{"n":1}},"status":"succeeded"}},"task_id":"{}"}},)"
        R"("idempotency_key":"k-{}","previous_session_id":"s-1"}})",
        task_id, task_id);
}

void write_journal(const fs::path& root, const std::string& task_id, const std::string& text) {
    write_file(pending_completion_path(root, task(task_id)), text);
}

TEST(PendingCompletionPath, IsTheHexOfTheTaskIdBytes) {
    EXPECT_EQ(pending_completion_path("/state/pending-completions", task("t-1")),
              fs::path("/state/pending-completions/742d31.json"));
    // Bytes, not characters: "é" is c3 a9; upper-case letters stay distinct from lower-case.
    EXPECT_EQ(pending_completion_path("p", task("\xc3\xa9Z")).filename(), "c3a95a.json");
}

TEST(PendingCompletionStore, WritesTheExactFormPrivatelyAndReadsItBack) {
    struct Case {
        const char* name;
        PendingCompletion record;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"succeeded",
         succeeded_record("t-1", json::Json::parse(R"({"b":1,"a":[1.5,"x"]})")),
         "{\n"
         "  \"previous_session_id\": \"s-1\",\n"
         "  \"idempotency_key\": \"k-1\",\n"
         "  \"completed\": {\n"
         "    \"task_id\": \"t-1\",\n"
         "    \"outcome\": {\n"
         "      \"status\": \"succeeded\",\n"
         "      \"result\": {\n"
         "        \"a\": [\n"
         "          1.5,\n"
         "          \"x\"\n"
         "        ],\n"
         "        \"b\": 1\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n"},
        {"failed",
         failed_record("t-1", {"component_failed", "exit \"3\"", true}),
         "{\n"
         "  \"previous_session_id\": \"s-1\",\n"
         "  \"idempotency_key\": \"k-1\",\n"
         "  \"completed\": {\n"
         "    \"task_id\": \"t-1\",\n"
         "    \"outcome\": {\n"
         "      \"status\": \"failed\",\n"
         "      \"error\": {\n"
         "        \"code\": \"component_failed\",\n"
         "        \"message\": \"exit \\\"3\\\"\",\n"
         "        \"retryable\": true\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The root and its missing parent are created on demand.
        auto root = dir / "state/pending-completions";
        auto stored = store_pending_completion(root, c.record);
        ASSERT_TRUE(stored) << stored.error();

        auto path = root / "742d31.json";
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_EQ(file_mode(path), 0600u);
        EXPECT_EQ(file_mode(root), 0700u);
        EXPECT_EQ(file_names(root), std::vector<std::string>{"742d31.json"});

        auto loaded = load_pending_completions(root);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->size(), 1u);
        const auto& back = loaded->front();
        EXPECT_EQ(back.previous_session_id, c.record.previous_session_id);
        EXPECT_EQ(back.idempotency_key, c.record.idempotency_key);
        EXPECT_EQ(back.task_id(), c.record.task_id());
        EXPECT_TRUE(json::strict_equal(back.completed.outcome.to_json(), c.record.completed.outcome.to_json()));
    }
}

TEST(PendingCompletionStore, StoringATaskAgainReplacesItsFile) {
    TempDir dir;
    auto root = dir / "pending-completions";
    ASSERT_TRUE(store_pending_completion(root, succeeded_record("t-1", 1)));
    ASSERT_TRUE(store_pending_completion(root, succeeded_record("t-1", "second", "s-2", "k-2")));

    EXPECT_EQ(file_names(root), std::vector<std::string>{"742d31.json"});
    auto loaded = load_pending_completions(root);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().previous_session_id.str(), "s-2");
    EXPECT_EQ(loaded->front().idempotency_key.str(), "k-2");
    EXPECT_TRUE(json::strict_equal(loaded->front().completed.outcome.to_json(),
                                   protocol::TaskOutcome::succeeded("second").to_json()));
}

TEST(PendingCompletionStore, FailedStepsNameTheJournalAndLeaveTheFinalFileAlone) {
    TempDir dir;
    // The root is a plain file: nothing can be created below it.
    write_file(dir / "blocked", "x");
    auto blocked = store_pending_completion(dir / "blocked", succeeded_record("t-1", 1));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "create pending completion directory: Not a directory (os error 20)");

    // A directory where the final file belongs: the rename fails, and the fresh temporary,
    // whose name no later write would reuse, goes with the failure.
    auto root = dir / "pending-completions";
    fs::create_directories(root / "742d31.json");
    auto refused = store_pending_completion(root, succeeded_record("t-1", 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "activate pending completion journal: Is a directory (os error 21)");
    EXPECT_EQ(file_names(root), std::vector<std::string>{"742d31.json"});
    EXPECT_TRUE(fs::is_directory(root / "742d31.json"));
}

TEST(PendingCompletionLoad, ChecksEveryFileAndFailsAsAWhole) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> setup;  // none: the root does not exist
        std::vector<std::string> tasks;                  // expected, in order, when it loads
        std::function<std::string(const fs::path& root)> error;  // expected text, when it fails
        bool error_is_prefix = false;
    };
    auto many = [](int count) {
        return [count](const fs::path& root) {
            for (int i = 0; i < count; ++i) {
                auto id = fmt::format("t-{:03}", i);
                write_journal(root, id, journal_text(id));
            }
        };
    };
    std::vector<std::string> first_512;
    for (int i = 0; i < 512; ++i) first_512.push_back(fmt::format("t-{:03}", i));

    const std::vector<Case> cases = {
        {"missing root loads empty", nullptr, {}, nullptr},
        {"only a temporary and foreign files",
         [](const fs::path& root) {
             write_file(root / "742d31.json.vavu.0123456789abcdef0123456789abcdef", "{");
             write_file(root / "notes.txt", "{");
             write_file(root / "JSON", "{");
             write_file(root / "742d31.JSON", "{");
         },
         {},
         nullptr},
        {"ordered by file name",
         [](const fs::path& root) {
             write_journal(root, "b", journal_text("b"));
             write_journal(root, "a", journal_text("a"));
             write_journal(root, "a-", journal_text("a-"));
         },
         {"a", "a-", "b"},
         nullptr},
        {"unknown fields are ignored",
         [](const fs::path& root) {
             write_journal(root, "t-1",
                           R"({"previous_session_id":"s","idempotency_key":"k","attempts":3,)"
                           R"("completed":{"task_id":"t-1","extra":null,"outcome":{"status":"failed",)"
                           R"("error":{"code":"c","message":"m","retryable":false,"hint":1}}}})");
         },
         {"t-1"},
         nullptr},
        {"name does not match the task id",
         [](const fs::path& root) {
             write_journal(root, "a", journal_text("a"));
             write_file(root / "742d31.json", journal_text("t-2"));
         },
         {},
         [](const fs::path& root) {
             return "pending completion filename does not match task id: " + (root / "742d31.json").string();
         }},
        {"missing idempotency key names the field",
         [](const fs::path& root) {
             write_journal(root, "t-1",
                           R"({"previous_session_id":"s-1","completed":{"task_id":"t-1",)"
                           R"("outcome":{"status":"succeeded","result":1}}})");
         },
         {},
         [](const fs::path& root) {
             return "decode pending completion " + (root / "742d31.json").string() +
                    ": missing field `idempotency_key`";
         },
         true},
        {"missing outcome result names the field",
         [](const fs::path& root) {
             write_journal(root, "t-1",
                           R"({"previous_session_id":"s-1","idempotency_key":"k",)"
                           R"("completed":{"task_id":"t-1","outcome":{"status":"succeeded"}}})");
         },
         {},
         [](const fs::path& root) {
             return "decode pending completion " + (root / "742d31.json").string() + ": missing field `result`";
         },
         true},
        {"duplicated field",
         [](const fs::path& root) {
             write_journal(root, "t-1",
                           R"({"previous_session_id":"s-1","previous_session_id":"s-2","idempotency_key":"k",)"
                           R"("completed":{"task_id":"t-1","outcome":{"status":"succeeded","result":1}}})");
         },
         {},
         [](const fs::path& root) {
             return "decode pending completion " + (root / "742d31.json").string() +
                    ": duplicate field `previous_session_id`";
         },
         true},
        {"a bad file blocks the valid ones",
         [](const fs::path& root) {
             write_journal(root, "a", journal_text("a"));
             write_journal(root, "b", "not json");
             write_journal(root, "c", journal_text("c"));
         },
         {},
         [](const fs::path& root) { return "decode pending completion " + (root / "62.json").string() + ": "; },
         true},
        {"512 files load", many(512), first_512, nullptr},
        {"513 files are refused",
         many(513),
         {},
         [](const fs::path&) { return std::string("pending completion journal exceeds 512 entries"); }},
        {"a directory named like a journal file",
         [](const fs::path& root) { fs::create_directories(root / "61.json"); },
         {},
         [](const fs::path& root) {
             return "read pending completion " + (root / "61.json").string() + ": Is a directory (os error 21)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir / "state/pending-completions";
        if (c.setup) {
            fs::create_directories(root);
            c.setup(root);
        }
        auto before = file_names(root);
        auto loaded = load_pending_completions(root);
        if (c.error) {
            ASSERT_FALSE(loaded) << "loaded " << loaded->size() << " records";
            auto expected = c.error(root);
            if (c.error_is_prefix)
                EXPECT_EQ(loaded.error().substr(0, expected.size()), expected) << loaded.error();
            else
                EXPECT_EQ(loaded.error(), expected);
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            std::vector<std::string> tasks;
            for (const auto& record : *loaded) tasks.push_back(record.task_id().str());
            EXPECT_EQ(tasks, c.tasks);
        }
        // Loading never creates, deletes or sets anything aside.
        EXPECT_EQ(file_names(root), before);
        EXPECT_EQ(fs::exists(root), static_cast<bool>(c.setup));
        EXPECT_FALSE(fs::exists(dir / "state" / completion_quarantine_dir_name));
    }
}

TEST(PendingCompletionLoad, ATaskSeenTwiceFailsTheLoad) {
    // A directory never lists one name twice, so the check is reached through the file step.
    TempDir dir;
    auto root = dir / "pending-completions";
    fs::create_directories(root);
    write_journal(root, "t-1", journal_text("t-1"));
    auto path = pending_completion_path(root, task("t-1"));
    auto loaded = detail::read_pending_completion_files(root, {path, path});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "duplicate pending completion for task t-1");
}

TEST(PendingCompletionLoad, ARootThatIsNotADirectoryIsAnError) {
    TempDir dir;
    write_file(dir / "pending-completions", "");
    auto loaded = load_pending_completions(dir / "pending-completions");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "read pending completion directory: Not a directory (os error 20)");
}

TEST(PendingCompletionRemove, DeletesOnlyThatTaskAndAMissingFileCountsAsRemoved) {
    TempDir dir;
    auto root = dir / "pending-completions";
    ASSERT_TRUE(store_pending_completion(root, succeeded_record("t-1", 1)));
    ASSERT_TRUE(store_pending_completion(root, succeeded_record("t-2", 2)));

    EXPECT_TRUE(remove_pending_completion(root, task("t-1")));
    EXPECT_EQ(file_names(root), std::vector<std::string>{"742d32.json"});
    // Whoever comes second (a worker and a recovery pass) still succeeds.
    EXPECT_TRUE(remove_pending_completion(root, task("t-1")));
    EXPECT_EQ(file_names(root), std::vector<std::string>{"742d32.json"});

    auto missing_root = dir / "absent/pending-completions";
    EXPECT_TRUE(remove_pending_completion(missing_root, task("t-1")));
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(PendingCompletionQuarantine, MovesTheFileAsideOnceAndNeverOverwrites) {
    TempDir dir;
    auto root = dir / "pending-completions";
    auto quarantine = dir / completion_quarantine_dir_name;
    auto first = succeeded_record("t-1", "first");
    ASSERT_TRUE(store_pending_completion(root, first));
    auto first_text = read_file(root / "742d31.json");

    {
        CapturedEvents events;
        auto moved = quarantine_pending_completion(root, first, "why not");
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, quarantine / "742d31.json");
        EXPECT_EQ(events.err(), "AGENT_COMPLETION_QUARANTINED task_id=t-1 reason=why not path=" +
                                    (quarantine / "742d31.json").string() + "\n");
    }
    EXPECT_EQ(file_names(root), std::vector<std::string>{});
    EXPECT_EQ(read_file(quarantine / "742d31.json"), first_text);
    EXPECT_EQ(file_mode(quarantine / "742d31.json"), 0600u);
    EXPECT_EQ(file_mode(quarantine), 0700u);

    // The same task again: refused, and both files stay exactly as they are.
    auto second = succeeded_record("t-1", "second");
    ASSERT_TRUE(store_pending_completion(root, second));
    auto second_text = read_file(root / "742d31.json");
    CapturedEvents events;
    auto again = quarantine_pending_completion(root, second, "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "completion quarantine already contains task t-1");
    EXPECT_EQ(read_file(root / "742d31.json"), second_text);
    EXPECT_EQ(read_file(quarantine / "742d31.json"), first_text);
    EXPECT_EQ(events.err(), "");

    // Anything at the destination counts, even a link to nowhere.
    fs::create_symlink(dir / "nowhere", quarantine / "742d32.json");
    ASSERT_TRUE(store_pending_completion(root, succeeded_record("t-2", 2)));
    auto linked = quarantine_pending_completion(root, succeeded_record("t-2", 2), "r");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "completion quarantine already contains task t-2");
    EXPECT_TRUE(fs::exists(root / "742d32.json"));
}

TEST(PendingCompletionQuarantine, WithoutAPendingFileNothingMoves) {
    TempDir dir;
    auto root = dir / "pending-completions";
    fs::create_directories(root);
    CapturedEvents events;
    auto moved = quarantine_pending_completion(root, succeeded_record("t-1", 1), "r");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "quarantine pending completion: No such file or directory (os error 2)");
    EXPECT_EQ(file_names(dir / completion_quarantine_dir_name), std::vector<std::string>{});
    EXPECT_EQ(events.err(), "");
}

TEST(CrashTemporaries, OnlyTemporariesOfOwnedTargetsAreSwept) {
    TempDir dir;
    const std::string uuid(32, 'a');
    const std::vector<std::string> swept = {"742d31.json.vavu." + uuid, "accepted-sessions.json.vavu." + uuid};
    const std::vector<std::string> kept = {
        "742d31.json",                                     // a record
        "742d31.json.vavu." + std::string(31, 'a'),        // too short to be ours
        "742d31.json.vavu." + std::string(32, 'A'),        // upper case is not ours
        "notes.txt.vavu." + uuid,                          // a target nobody here owns
        "enrollment.json.vavu." + uuid,                    // another writer's target
    };
    for (const auto& name : swept) write_file(dir.path() / name, "{");
    for (const auto& name : kept) write_file(dir.path() / name, "{");
    fs::create_directory(dir.path() / ("dir.json.vavu." + uuid));  // not a file

    const auto owned = [](std::string_view target) {
        return target == "accepted-sessions.json" || target == "742d31.json";
    };
    EXPECT_EQ(remove_crash_temporaries(dir.path(), owned), swept.size());
    auto expected = kept;
    expected.push_back("dir.json.vavu." + uuid);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file_names(dir.path()), expected);
    EXPECT_EQ(remove_crash_temporaries(dir.path() / "missing", owned), 0u);
}

}  // namespace
}  // namespace quarvel::agent
