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
         // The result, whose size and depth come from outside, stays compact on its line.
         "      \"result\": {\"a\":[1.5,\"x\"],\"b\":1}\n"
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
        ASSERT_EQ(loaded->records.size(), 1u);
        const auto& back = loaded->records.front();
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
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records.front().previous_session_id.str(), "s-2");
    EXPECT_EQ(loaded->records.front().idempotency_key.str(), "k-2");
    EXPECT_TRUE(json::strict_equal(loaded->records.front().completed.outcome.to_json(),
                                   protocol::TaskOutcome::succeeded("second").to_json()));
}

// `depth` arrays around `leaf`: a record holding it as its result nests 3 + depth deep.
json::Json nested(std::size_t depth, json::Json leaf = 1) {
    for (std::size_t i = 0; i < depth; ++i) leaf = json::Json::array({std::move(leaf)});
    return leaf;
}

// Many small arrays at every level of a deep chain: written with indentation, every number
// would take a line indented by twice its depth.
json::Json deep_and_wide(std::size_t depth, std::size_t width) {
    json::Json node = 0;
    for (std::size_t level = 0; level < depth; ++level) {
        json::Json next = json::Json::array({std::move(node)});
        for (std::size_t k = 0; k < width; ++k) next.push_back({1, 2, 3});
        node = std::move(next);
    }
    return node;
}

// The deepest result a journal file can hold: the file's own objects take three levels.
constexpr std::size_t deepest_result = json::max_nesting_depth - 3;

TEST(PendingCompletionStore, EveryFileItWritesLoadsAgainAndWhatCannotLoadIsNeverWritten) {
    struct Case {
        const char* name;
        json::Json result;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"deep and wide arrays", deep_and_wide(100, 200), true},
        {"as deep as the reader reads", nested(deepest_result), true},
        {"one level deeper than the reader reads", nested(deepest_result + 1), false},
        // Escaping grows a control character to six bytes: a text well under the cap in
        // memory is over it on disk.
        {"text that escaping grows past the file cap",
         std::string(max_pending_completion_file_size / 6 + 1, '\x01'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir / "pending-completions";
        auto record = succeeded_record("t-1", c.result);
        auto stored = store_pending_completion(root, record);
        EXPECT_EQ(static_cast<bool>(stored), c.stored) << (stored ? "" : stored.error());
        if (!c.stored) {
            if (!stored) {
                EXPECT_EQ(stored.error().rfind("encode pending completion journal: ", 0), 0u) << stored.error();
            }
            // Nothing that would block every later load is left behind.
            EXPECT_EQ(file_names(root), std::vector<std::string>{});
            continue;
        }
        // The file is the result's compact size and a few lines more.
        EXPECT_LE(fs::file_size(root / "742d31.json"), c.result.dump().size() + 300);
        auto loaded = load_pending_completions(root);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->records.size(), 1u);
        EXPECT_TRUE(json::strict_equal(loaded->records.front().completed.outcome.to_json(), record.completed.outcome.to_json()));
    }
}

TEST(PendingCompletionStore, AnOutcomeTooLargeToKeepBecomesAFailureOfItsOwn) {
    struct Case {
        const char* name;
        PendingCompletion record;
        std::string message;  // of the failure it becomes; empty: kept as it is
    };
    const std::string huge(max_pending_completion_file_size / 6 + 1, '\x1f');
    const std::vector<Case> cases = {
        {"a result that fits", succeeded_record("t-1", nested(deepest_result)), ""},
        {"a failure that fits", failed_record("t-1", {"c", "m", true}), ""},
        {"a result nested too deep", succeeded_record("t-1", nested(deepest_result + 1)),
         fmt::format("task outcome cannot be stored: it nests {} levels, over the journal's limit of {}",
                     json::max_nesting_depth + 1, json::max_nesting_depth)},
        {"a result too long once escaped", succeeded_record("t-1", huge),
         "task outcome cannot be stored: it takes "},
        {"a component's failure message too long once escaped", failed_record("t-1", {"c", huge, true}),
         "task outcome cannot be stored: it takes "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto storable = storable_pending_completion(c.record);
        // The task, its session and its key are kept whatever the outcome becomes.
        EXPECT_EQ(storable.previous_session_id, c.record.previous_session_id);
        EXPECT_EQ(storable.idempotency_key, c.record.idempotency_key);
        EXPECT_EQ(storable.task_id(), c.record.task_id());
        const auto& outcome = storable.completed.outcome;
        if (c.message.empty()) {
            EXPECT_TRUE(json::strict_equal(outcome.to_json(), c.record.completed.outcome.to_json()));
        } else {
            ASSERT_FALSE(outcome.is_succeeded());
            const auto& failure = std::get<protocol::TaskOutcome::Failed>(outcome.value).error;
            EXPECT_EQ(failure.code, "task_outcome_too_large");
            EXPECT_EQ(failure.message.substr(0, c.message.size()), c.message) << failure.message;
            EXPECT_FALSE(failure.retryable);
        }
        TempDir dir;
        auto root = dir / "pending-completions";
        auto stored = store_pending_completion(root, storable);
        ASSERT_TRUE(stored) << stored.error();
        auto loaded = load_pending_completions(root);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->records.size(), 1u);
    }
}

TEST(PendingCompletionLoad, FilesOfEarlierBuildsWrittenWithIndentationStillLoad) {
    TempDir dir;
    auto root = dir / "pending-completions";
    auto record = succeeded_record("t-1", deep_and_wide(20, 3));
    fs::create_directories(root);
    write_file(root / "742d31.json", record.to_json().dump(2) + "\n");
    auto loaded = load_pending_completions(root);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_TRUE(json::strict_equal(loaded->records.front().completed.outcome.to_json(), record.completed.outcome.to_json()));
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
        std::size_t waiting = 0;  // files left for a later load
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
        {"of 513 files the first 512 by name load and one waits", many(513), first_512, nullptr, false, 1},
        {"files after the first 512 are not read",
         [&many](const fs::path& root) {
             many(512)(root);
             write_journal(root, "zz", "not json");
         },
         first_512,
         nullptr,
         false,
         1},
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
            ASSERT_FALSE(loaded) << "loaded " << loaded->records.size() << " records";
            auto expected = c.error(root);
            if (c.error_is_prefix)
                EXPECT_EQ(loaded.error().substr(0, expected.size()), expected) << loaded.error();
            else
                EXPECT_EQ(loaded.error(), expected);
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            std::vector<std::string> tasks;
            for (const auto& record : loaded->records) tasks.push_back(record.task_id().str());
            EXPECT_EQ(tasks, c.tasks);
            EXPECT_EQ(loaded->waiting, c.waiting);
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

TEST(PendingCompletionQuarantine, AFileBackBesideItsQuarantinedCopyIsSettled) {
    // A power loss after the move can leave the pending name in place too: as a copy of the
    // quarantined bytes, or as a second link to the same file.
    struct Case {
        const char* name;
        std::function<void(const fs::path& pending, const fs::path& quarantined)> beside;
    };
    const std::vector<Case> cases = {
        {"the same bytes", [](const fs::path& pending, const fs::path& quarantined) {
             fs::copy_file(pending, quarantined);
         }},
        {"the same file", [](const fs::path& pending, const fs::path& quarantined) {
             fs::create_hard_link(pending, quarantined);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto root = dir / "pending-completions";
        auto quarantine = dir / completion_quarantine_dir_name;
        auto record = succeeded_record("t-1", "first");
        ASSERT_TRUE(store_pending_completion(root, record));
        const auto text = read_file(root / "742d31.json");
        fs::create_directories(quarantine);
        c.beside(root / "742d31.json", quarantine / "742d31.json");

        CapturedEvents events;
        auto moved = quarantine_pending_completion(root, record, "again");
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, quarantine / "742d31.json");
        EXPECT_EQ(file_names(root), std::vector<std::string>{});
        EXPECT_EQ(read_file(quarantine / "742d31.json"), text);
        EXPECT_EQ(events.err(), "AGENT_COMPLETION_QUARANTINED task_id=t-1 reason=again path=" +
                                    (quarantine / "742d31.json").string() + "\n");
    }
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
