// The agent's state files written while the file system refuses one step: each writer names
// its file and the step in the words the agent reports, and the record stored before the
// failure is what the next load finds (or, when the new one was already in place, the new one).
#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/journal_names.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "quarvel/testing/file_faults.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "state/enrollment_state.hpp"
#include "state/state_dir.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using platform::FileCall;
using testing::FailCall;
using testing::TempDir;

// One state file: how to store version `v` of it, and which version the loader sees.
struct StateFile {
    // The key a `Case` uses to pick its file, so `Case::file` must repeat this text exactly.
    const char* name;
    // The final path of the record. The fault predicates are matched against it, and its parent is
    // the directory listed for leftovers.
    fs::path target;
    std::function<Status(int v)> store;
    // Gives the version as text. A load error or an unexpected record count also comes back as
    // text, so a failed comparison with "1" shows what was found instead.
    std::function<std::string()> loaded;
};

// Builds the writers and loaders for one state directory without touching the disk. The lambdas
// capture the paths and the task id by copy, because they are called after this function has
// returned.
std::vector<StateFile> state_files(const fs::path& state) {
    const auto enrollment = state / enrollment_file_name;
    const auto pending_root = state / pending_completions_dir_name;
    const auto history = state / accepted_sessions_file_name;
    // One fixed task id for all versions keeps the journal path the same, so a second store
    // replaces the first record instead of adding another.
    const auto task = TaskId::create("t-1").value();
    return {
        {"enrollment record", enrollment,
         [=](int v) { return store_state(enrollment, {"dev-1", "c-1", "https://g", std::to_string(v)}); },
         [=] {
             auto loaded = load_enrollment(enrollment);
             // Two levels of result: an outer failure is a load error, while a success holding
             // nothing means no enrollment is stored and reads as "none".
             if (!loaded) return loaded.error();
             return *loaded ? (*loaded)->agent_version : std::string("none");
         }},
        {"pending completion", pending_completion_path(pending_root, task),
         [=](int v) {
             // Only the task's result carries the version; session, key and task stay fixed.
             return store_pending_completion(
                 pending_root, PendingCompletion{SessionId::create("s-1").value(), IdempotencyKey::create("k-1").value(),
                                                 protocol::TaskCompleted{task, protocol::TaskOutcome::succeeded(v)}});
         },
         [=] {
             auto loaded = load_pending_completions(pending_root);
             if (!loaded) return loaded.error();
             // Any count but one is reported as text, for example "2 records", which also keeps
             // `front()` off an empty list.
             if (loaded->records.size() != 1) return std::to_string(loaded->records.size()) + " records";
             const auto& outcome = std::get<protocol::TaskOutcome::Succeeded>(loaded->records.front().completed.outcome.value);
             return outcome.result.dump();
         }},
        {"session history", history,
         [=](int v) { return store_session_history(history, {SessionId::create("s-" + std::to_string(v)).value()}); },
         [=] {
             auto loaded = load_session_history(history);
             if (!loaded) return loaded.error();
             // Dropping the two characters of "s-" leaves the version: "s-3" gives "3".
             return loaded->size() == 1 ? loaded->front().str().substr(2) : std::to_string(loaded->size()) + " ids";
         }},
    };
}

// Directory iteration has no specified order, so the names are sorted to make two listings
// comparable with `==`.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateFileFaults, EachWriterNamesItsFileAndStepAndTheEarlierRecordStillLoads) {
    struct Case {
        const char* file;  // StateFile::name
        const char* fault;
        FileCall call;
        int error;
        // Which path the fault is aimed at, given the file's target.
        std::function<bool(const fs::path& path, const fs::path& target)> aimed;
        const char* message;  // {dir}: the target's directory, {state}: the state directory
        // Decides which version must load after the failure: 2 if true, 1 if false. The store
        // reports an error either way.
        bool replaced;        // the new record was in place when the step failed
    };
    // Matches by prefix, whatever follows it: a target `x.json` accepts any sibling whose name
    // starts with `x.json.vavu`. The target itself is excluded.
    auto temporary = [](const fs::path& path, const fs::path& target) {
        return path.parent_path() == target.parent_path() && path != target &&
               path.filename().string().starts_with(target.stem().string() + ".json.vavu");
    };
    // For the rename cases this is the destination path, not the temporary one.
    auto the_target = [](const fs::path& path, const fs::path& target) { return path == target; };
    auto its_directory = [](const fs::path& path, const fs::path& target) { return path == target.parent_path(); };
    // Two levels up from the target, which suits the pending completion: its journal sits in a
    // directory of its own below the state directory.
    auto state_directory = [](const fs::path& path, const fs::path& target) {
        return path == target.parent_path().parent_path();
    };
    // `Sync` covers files and directories alike, so the predicate selects the step. For a pending
    // completion, a failed flush of the state directory leaves version 1, but a failed flush of
    // the journal directory comes after the rename and leaves version 2.
    const Case cases[] = {
        {"enrollment record", "disk full", FileCall::Write, ENOSPC, temporary,
         "encode enrollment state: No space left on device (os error 28)", false},
        {"enrollment record", "flush fails", FileCall::Sync, EIO, temporary,
         "persist enrollment state: Input/output error (os error 5)", false},
        {"enrollment record", "read-only rename", FileCall::Rename, EROFS, the_target,
         "activate enrollment state: Read-only file system (os error 30)", false},
        {"enrollment record", "mode refused", FileCall::Chmod, EPERM, the_target,
         "secure enrollment state: Operation not permitted (os error 1)", true},
        {"pending completion", "no descriptors", FileCall::Open, EMFILE, temporary,
         "create pending completion journal: Too many open files (os error 24)", false},
        {"pending completion", "disk full", FileCall::Write, ENOSPC, temporary,
         "encode pending completion journal: No space left on device (os error 28)", false},
        {"pending completion", "flush fails", FileCall::Sync, EIO, temporary,
         "persist pending completion journal: Input/output error (os error 5)", false},
        {"pending completion", "read-only rename", FileCall::Rename, EROFS, the_target,
         "activate pending completion journal: Read-only file system (os error 30)", false},
        {"pending completion", "root mode refused", FileCall::Chmod, EROFS, its_directory,
         "secure pending completion directory: Read-only file system (os error 30)", false},
        {"pending completion", "state directory flush fails", FileCall::Sync, EIO, state_directory,
         "sync durable Agent journal directory {state}: Input/output error (os error 5)", false},
        {"pending completion", "journal directory flush fails", FileCall::Sync, EIO, its_directory,
         "sync durable Agent journal directory {dir}: Input/output error (os error 5)", true},
        {"session history", "disk full", FileCall::Write, ENOSPC, temporary,
         "encode Agent session history: No space left on device (os error 28)", false},
        {"session history", "read-only rename", FileCall::Rename, EROFS, the_target,
         "activate Agent session history: Read-only file system (os error 30)", false},
        {"session history", "directory flush fails", FileCall::Sync, EIO, its_directory,
         "sync durable Agent journal directory {dir}: Input/output error (os error 5)", true},
    };
    // Every case starts in a fresh directory, so nothing a failure leaves behind reaches the next
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.fault);
        TempDir dir;
        const auto state = dir.make_subdir("agent");
        const auto files = state_files(state);
        const auto& file = *std::find_if(files.begin(), files.end(),
                                         [&](const StateFile& f) { return std::string(f.name) == c.file; });
        // Stored without a fault, this gives the failing write an earlier record to preserve and
        // makes sure the target's directory exists before it is listed.
        ASSERT_TRUE(file.store(1));
        ASSERT_EQ(file.loaded(), "1");
        const auto before = names_in(file.target.parent_path());

        {
            const auto target = file.target;
            // The inner block limits the fault to this one store; the load and the third store
            // below run after it has ended.
            FailCall failing(c.call, [&](const fs::path& path) { return c.aimed(path, target); }, c.error);
            auto stored = file.store(2);
            // Checked first, because a store that failed for some other reason would prove nothing
            // about the step under test.
            ASSERT_TRUE(failing.fired());
            ASSERT_FALSE(stored);
            std::string expected = c.message;
            // The replaced lengths, 5 here and 7 below, are those of the placeholders including
            // their braces.
            if (auto at = expected.find("{dir}"); at != std::string::npos)
                expected.replace(at, 5, file.target.parent_path().string());
            if (auto at = expected.find("{state}"); at != std::string::npos) expected.replace(at, 7, state.string());
            EXPECT_EQ(stored.error(), expected);
        }
        EXPECT_EQ(file.loaded(), c.replaced ? "2" : "1");
        // No temporary file is left behind, apart from the enrollment record's fixed one,
        // which its next write reuses.
        auto after = names_in(file.target.parent_path());
        std::erase(after, "enrollment.json.vavu");
        EXPECT_EQ(after, before);

        // A failed write must not block the next one. Version 3 differs from both earlier values,
        // so a stale record cannot pass.
        ASSERT_TRUE(file.store(3));
        EXPECT_EQ(file.loaded(), "3");
    }
}

}  // namespace
}  // namespace quarvel::agent
