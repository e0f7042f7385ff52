// Completion recovery over real HTTP to the fake Gateway: a record the Gateway keeps refusing
// holds back none of the records after it, and only an unanswered request ends a pass early.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "delivery/completion_recovery.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery_testing.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using delivery_testing::file_names;
using delivery_testing::succeeded_record;
using testing::Answer;
using testing::FakeGateway;
using testing::RecordedRequest;
using testing::run_async;
using testing::TempDir;

constexpr const char* completed_path = quarvel::gateway::path::completed.data();
constexpr const char* reconcile_path = quarvel::gateway::path::reconcile_completion.data();
constexpr const char* resume_path = quarvel::gateway::path::resume.data();

PendingCompletion record_of(const std::string& session, const std::string& task) {
    return succeeded_record(task, {{"echo", task}}, session, "k-" + task);
}

Answer not_terminal() { return Answer::json(200, {{"terminal", false}}); }
Answer holds_the_same(const std::string& task) {
    return Answer::json(200, {{"terminal", true}, {"receipt", {{"status", "succeeded"}, {"result", {{"echo", task}}}}}});
}
Answer holds_another() { return Answer::json(200, {{"terminal", true}}); }

// Answers per task id of the request (its completed task, or the task reconciled); `other`
// for every task not named.
Answer by_task(const RecordedRequest& r, const std::map<std::string, Answer>& answers, const Answer& other) {
    const auto& task = r.json.contains("completed") ? r.json["completed"]["task_id"] : r.json["task_id"];
    auto found = answers.find(task.get<std::string>());
    return found == answers.end() ? other : found->second;
}

std::vector<std::string> tasks_in(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> tasks;
    for (const auto& r : requests) {
        if (r.json.contains("resume")) {
            std::string declared;
            for (const auto& c : r.json["resume"]["checkpoints"]) declared += c["task_id"].get<std::string>() + " ";
            tasks.push_back(declared);
        } else {
            tasks.push_back(r.json.contains("completed") ? r.json["completed"]["task_id"] : r.json["task_id"]);
        }
    }
    return tasks;
}

TEST(CompletionRecovery, ARefusedRecordHoldsBackNoneAfterItAndTheFirstErrorIsReported) {
    struct Case {
        const char* name;
        std::vector<PendingCompletion> records;
        std::function<void(FakeGateway&)> gateway;
        std::string error;                   // the pass's result; empty: success
        std::vector<std::string> kept;       // task ids still pending afterwards
        std::vector<std::string> posts;      // tasks posted, in order
        std::vector<std::string> resumes;    // tasks declared by each resume
        bool copy_in_quarantine = false;     // the first record's file also lies in the quarantine
    };
    const std::vector<Case> cases = {
        {"the current session's records go on past a refused post",
         {record_of("s-2", "t-1"), record_of("s-2", "t-2"), record_of("s-2", "t-3")},
         [](FakeGateway& gw) {
             gw.respond_with(completed_path, [](const RecordedRequest& r) {
                 return by_task(r, {{"t-2", Answer(413, "too big")}}, Answer(200, ""));
             });
             gw.respond(reconcile_path, not_terminal());
         },
         "pending completion handoff rejected (413 Payload Too Large): too big",
         {"t-2"},
         {"t-1", "t-2", "t-3"},
         {}},
        {"a group settling nothing leaves the next group its turn",
         {record_of("s-0", "t-a"), record_of("s-1", "t-b")},
         [](FakeGateway& gw) {
             gw.respond_with(resume_path, [](const RecordedRequest& r) {
                 return r.json["resume"]["previous_session_id"] == "s-0" ? Answer(422, "unknown") : Answer(200, "");
             });
             gw.respond(reconcile_path, not_terminal());
             gw.respond(completed_path, {200, ""});
         },
         "pending completion batch resume rejected (422 Unprocessable Entity): unknown",
         {"t-a"},
         {"t-b"},
         {"t-a ", "t-b "}},
        {"a refused reconciliation leaves the rest of a refused resume to settle",
         {record_of("s-0", "t-1"), record_of("s-0", "t-2"), record_of("s-0", "t-3")},
         [](FakeGateway& gw) {
             gw.respond(resume_path, {409, "unknown"});
             gw.respond_with(reconcile_path, [](const RecordedRequest& r) {
                 return by_task(r, {{"t-1", Answer(500, "no")}, {"t-2", holds_the_same("t-2")}}, not_terminal());
             });
         },
         "Gateway completion reconciliation rejected (500 Internal Server Error): no",
         {"t-1", "t-3"},
         {},
         // The record that failed is not declared again in the same pass.
         {"t-1 t-2 t-3 ", "t-3 "}},
        {"a file back beside its quarantined copy is settled",
         {record_of("s-2", "t-1"), record_of("s-2", "t-2")},
         [](FakeGateway& gw) {
             gw.respond_with(completed_path, [](const RecordedRequest& r) {
                 return by_task(r, {{"t-1", Answer(409, "held")}}, Answer(200, ""));
             });
             gw.respond(reconcile_path, holds_another());
         },
         "",
         {},
         {"t-1", "t-2"},
         {},
         true},
        {"an unanswered post ends the pass at once",
         {record_of("s-2", "t-1"), record_of("s-2", "t-2")},
         [](FakeGateway& gw) { gw.respond(completed_path, Answer::dropped()); },
         "send pending completion: ",
         {"t-1", "t-2"},
         {"t-1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto root = dir / "pending-completions";
        const auto quarantine = dir / "completion-quarantine";
        FakeGateway gw;
        c.gateway(gw);
        auto client = build_http_client(gw.client_options()).value();
        const EnrollmentState state{"dev-1", "cred-1", gw.origin(), "3.1.37"};
        const protocol::DeviceAccepted session{SessionId::create("s-2").value(), "tok-2", 1000, 1, "trusted"};
        BlockingPool pool{1};
        for (const auto& record : c.records) ASSERT_TRUE(store_pending_completion(root, record));
        // The quarantine copy a power loss left beside its pending name.
        if (c.copy_in_quarantine) {
            fs::create_directories(quarantine);
            fs::copy_file(pending_completion_path(root, c.records.front().task_id()),
                          pending_completion_path(quarantine, c.records.front().task_id()));
        }

        const testing::CapturedEvents events;
        const RecoveryContext context{*client, state, session, root, pool};
        auto recovered = run_async(2, recover_pending_completions(context));
        if (c.error.empty()) {
            EXPECT_TRUE(recovered) << recovered.error();
            if (recovered) {
                EXPECT_EQ(recovered->recovered, c.records.size());
                EXPECT_EQ(recovered->waiting, 0u);
            }
        } else {
            ASSERT_FALSE(recovered);
            EXPECT_EQ(recovered.error().substr(0, c.error.size()), c.error) << recovered.error();
        }
        std::vector<std::string> kept;
        for (const auto& id : c.kept) kept.push_back(pending_completion_path(root, TaskId::create(id).value()).filename().string());
        EXPECT_EQ(file_names(root), kept);
        EXPECT_EQ(tasks_in(gw.requests_to(completed_path)), c.posts);
        EXPECT_EQ(tasks_in(gw.requests_to(resume_path)), c.resumes);
    }
}

TEST(CompletionRecovery, AJournalLongerThanOneLoadIsRecoveredALoadPerPass) {
    TempDir dir;
    const auto root = dir / "pending-completions";
    FakeGateway gw;
    gw.respond(completed_path, {200, ""});
    auto client = build_http_client(gw.client_options()).value();
    const EnrollmentState state{"dev-1", "cred-1", gw.origin(), "3.1.37"};
    const protocol::DeviceAccepted session{SessionId::create("s-2").value(), "tok-2", 1000, 1, "trusted"};
    BlockingPool pool{1};
    std::vector<std::string> all;
    for (std::size_t i = 0; i <= max_pending_completions; ++i) {
        all.push_back(fmt::format("t-{:03}", i));
        ASSERT_TRUE(store_pending_completion(root, record_of("s-2", all.back())));
    }
    const RecoveryContext context{*client, state, session, root, pool};

    const testing::CapturedEvents events;
    auto first = run_async(10, recover_pending_completions(context));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->recovered, max_pending_completions);
    EXPECT_EQ(first->waiting, 1u);
    // The first files by name went; the last waits for the next pass.
    EXPECT_EQ(file_names(root), std::vector<std::string>{pending_completion_path(root, TaskId::create(all.back()).value())
                                                             .filename()
                                                             .string()});

    auto second = run_async(10, recover_pending_completions(context));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->recovered, 1u);
    EXPECT_EQ(second->waiting, 0u);
    EXPECT_TRUE(file_names(root).empty());
    EXPECT_EQ(tasks_in(gw.requests_to(completed_path)), all);
}

}  // namespace
}  // namespace quarvel::agent
