// The completion handoff over real HTTP to the fake Gateway, on a two-thread runtime with a
// real blocking pool: what is sent, how each answer decides the journal file's fate, and the
// texts of every failure. The receipt comparison is also checked on its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/completion_handoff.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery_testing.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace fs = std::filesystem;
using delivery_testing::failed_record;
using delivery_testing::file_names;
using delivery_testing::succeeded_record;
using testing::Answer;
using testing::CapturedEvents;
using testing::FakeGateway;
using testing::read_file;
using testing::run_async;
using testing::TempDir;

constexpr const char* completed_path = quarvel::gateway::path::completed.data();
constexpr const char* reconcile_path = quarvel::gateway::path::reconcile_completion.data();

json::Json parse(const char* text) { return json::parse_strict(text).value(); }

// The stored outcomes used below, as they are read back from their journal files.
const PendingCompletion succeeded = succeeded_record("t-1", parse(R"({"count":1,"items":["a"]})"));
const PendingCompletion failed = failed_record("t-1", {"component_failed", "boom", false});

class HandoffTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir / "pending-completions";
    fs::path quarantined = dir / "completion-quarantine" / "742d31.json";
    FakeGateway gw;
    std::shared_ptr<HttpClient> client = build_http_client(gw.client_options()).value();
    EnrollmentState state{"dev-1", "cred-1", gw.origin() + "//", "3.1.37"};
    protocol::SessionCredentials credentials{"dev-1", "s-2", "tok-2"};
    BlockingPool pool{1};

    // Stores the record and reads it back, as recovery would hand it over.
    PendingCompletion stored(const PendingCompletion& record) {
        EXPECT_TRUE(store_pending_completion(root, record));
        auto loaded = load_pending_completions(root);
        EXPECT_TRUE(loaded && loaded->records.size() == 1u);
        return loaded->records.front();
    }

    Result<void, DeliveryError> handoff(const PendingCompletion& record) {
        return run_async(2, handoff_pending_completion(*client, state, credentials, record, root, pool));
    }
};

TEST_F(HandoffTest, DeliveredPostSendsTheCompletionAndRemovesTheFileWithoutReconciling) {
    gw.respond(completed_path, {201, "created"});
    auto record = stored(succeeded);
    auto result = handoff(record);
    ASSERT_TRUE(result) << result.error().message;

    EXPECT_EQ(file_names(root), std::vector<std::string>{});
    EXPECT_EQ(gw.count(reconcile_path), 0u);
    auto posts = gw.requests_to(completed_path);
    ASSERT_EQ(posts.size(), 1u);
    // Keys sorted; the journal's own session and key stay local.
    EXPECT_EQ(posts[0].body,
              R"({"completed":{"outcome":{"result":{"count":1,"items":["a"]},"status":"succeeded"},"task_id":"t-1"},)"
              R"("device_id":"dev-1","session_id":"s-2","session_token":"tok-2"})");
}

TEST_F(HandoffTest, RefusedPostAsksForReconciliationWithTheRecordsKey) {
    gw.respond(completed_path, {409, "duplicate"});
    gw.respond(reconcile_path, {200, R"({"terminal":false})"});
    auto record = stored(failed);
    (void)handoff(record);

    auto asks = gw.requests_to(reconcile_path);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_TRUE(json::strict_equal(asks[0].json, parse(R"({"device_id":"dev-1","session_id":"s-2",)"
                                                       R"("session_token":"tok-2","task_id":"t-1",)"
                                                       R"("idempotency_key":"k-1"})")))
        << asks[0].body;
}

enum class Fate { Removed, Kept, Quarantined };

TEST_F(HandoffTest, TheGatewaysAnswersDecideTheFilesFate) {
    struct Case {
        const char* name;
        PendingCompletion record;
        Answer post;
        std::optional<Answer> reconcile;  // none: no reconciliation may be asked
        Fate fate;
        std::string error;  // empty: success; a text ending in ": " is a prefix
    };
    const std::string conflict_409 = "completion_handoff_terminal_conflict_409 Conflict";
    const std::vector<Case> cases = {
        {"2xx", succeeded, {201, "created"}, std::nullopt, Fate::Removed, ""},
        {"refused and not terminal", succeeded, {500, "db down"}, Answer{200, R"({"terminal":false})"}, Fate::Kept,
         "pending completion handoff rejected (500 Internal Server Error): db down"},
        {"not terminal despite a matching receipt", succeeded, {409, "dup"},
         Answer{200, R"({"terminal":false,"receipt":{"status":"succeeded","result":{"count":1,"items":["a"]}}})"},
         Fate::Kept, "pending completion handoff rejected (409 Conflict): dup"},
        {"terminal with the same result", succeeded, {409, "dup"},
         Answer{200, R"({"receipt":{"result":{"items":["a"],"count":1},"status":"succeeded","at":5},"terminal":true})"},
         Fate::Removed, ""},
        {"terminal with the same failure", failed, {400, "bad"},
         Answer{200,
                R"({"terminal":true,"receipt":{"status":"failed","error":)"
                R"({"retryable":false,"message":"boom","code":"component_failed"}}})"},
         Fate::Removed, ""},
        {"terminal with a different result", succeeded, {409, "already completed"},
         Answer{200, R"({"terminal":true,"receipt":{"status":"succeeded","result":{"count":2,"items":["a"]}}})"},
         Fate::Quarantined, ""},
        {"terminal without a receipt", succeeded, {409, "dup"}, Answer{200, R"({"terminal":true})"},
         Fate::Quarantined, ""},
        {"terminal with a null receipt", succeeded, {409, "dup"}, Answer{200, R"({"terminal":true,"receipt":null})"},
         Fate::Quarantined, ""},
        {"failed receipt for a succeeded outcome", succeeded, {409, "dup"},
         Answer{200,
                R"({"terminal":true,"receipt":{"status":"failed","result":{"count":1,"items":["a"]},)"
                R"("error":{"code":"component_failed","message":"boom","retryable":false}}})"},
         Fate::Quarantined, ""},
        {"succeeded receipt for a failed outcome", failed, {409, "dup"},
         Answer{200,
                R"({"terminal":true,"receipt":{"status":"succeeded","result":1,)"
                R"("error":{"code":"component_failed","message":"boom","retryable":false}}})"},
         Fate::Quarantined, ""},
        {"failure differing in retryable", failed, {409, "dup"},
         Answer{200,
                R"({"terminal":true,"receipt":{"status":"failed",)"
                R"("error":{"code":"component_failed","message":"boom","retryable":true}}})"},
         Fate::Quarantined, ""},
        {"1.0 is not 1", succeeded, {409, "dup"},
         Answer{200, R"({"terminal":true,"receipt":{"status":"succeeded","result":{"count":1.0,"items":["a"]}}})"},
         Fate::Quarantined, ""},
        {"reconciliation refused", succeeded, {409, "dup"}, Answer{404, "no such task"}, Fate::Kept,
         "Gateway completion reconciliation rejected (404 Not Found): no such task"},
        {"reconciliation not JSON", succeeded, {409, "dup"}, Answer{200, "terminal"}, Fate::Kept,
         "decode completion reconciliation response: "},
        {"reconciliation without terminal", succeeded, {409, "dup"}, Answer{200, R"({"receipt":null})"}, Fate::Kept,
         "decode completion reconciliation response: missing field `terminal` at line 1 column 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        root = case_dir / "pending-completions";
        quarantined = case_dir / "completion-quarantine" / "742d31.json";
        gw.clear_log();
        gw.respond(completed_path, c.post);
        if (c.reconcile)
            gw.respond(reconcile_path, *c.reconcile);
        else
            gw.clear(reconcile_path);
        auto record = stored(c.record);
        auto text = read_file(root / "742d31.json");

        CapturedEvents events;
        auto result = handoff(record);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message;
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message.substr(0, c.error.size()), c.error) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }

        EXPECT_EQ(gw.count(completed_path), 1u);
        EXPECT_EQ(gw.count(reconcile_path), c.reconcile ? 1u : 0u);
        EXPECT_EQ(fs::exists(root / "742d31.json"), c.fate == Fate::Kept);
        EXPECT_EQ(fs::exists(quarantined), c.fate == Fate::Quarantined);
        if (c.fate == Fate::Kept) {
            EXPECT_EQ(read_file(root / "742d31.json"), text);
        }
        if (c.fate == Fate::Quarantined) {
            EXPECT_EQ(read_file(quarantined), text);
            EXPECT_EQ(events.err(), "AGENT_COMPLETION_QUARANTINED task_id=t-1 reason=" + conflict_409 +
                                        " path=" + quarantined.string() +
                                        "\nAGENT_COMPLETION_RECONCILIATION_CONFLICT task_id=t-1 detail=" +
                                        c.post.body + "\n");
        } else {
            EXPECT_EQ(events.err(), "");
        }
    }
}

TEST_F(HandoffTest, AFailedQuarantineKeepsTheFileAndWritesNoConflictLine) {
    gw.respond(completed_path, {409, "dup"});
    gw.respond(reconcile_path, {200, R"({"terminal":true})"});
    fs::create_directories(quarantined.parent_path());
    testing::write_file(quarantined, "an earlier conflict");
    auto record = stored(succeeded);

    CapturedEvents events;
    auto result = handoff(record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "completion quarantine already contains task t-1");
    // The Gateway answered: a recovery pass goes on with the next record.
    EXPECT_FALSE(result.error().unreachable);
    EXPECT_TRUE(fs::exists(root / "742d31.json"));
    EXPECT_EQ(read_file(quarantined), "an earlier conflict");
    EXPECT_EQ(events.err(), "");
}

TEST_F(HandoffTest, AReconciliationLostInTransportKeepsTheFile) {
    gw.respond(completed_path, {409, "dup"});
    gw.respond(reconcile_path, Answer::dropped());
    auto record = stored(succeeded);
    auto result = handoff(record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "reconcile pending completion transport failed: transport_class=request io_kind=unavailable");
    EXPECT_TRUE(fs::exists(root / "742d31.json"));
    EXPECT_FALSE(fs::exists(quarantined));
}

TEST_F(HandoffTest, AnInvalidDeviceIdSendsNothing) {
    state.device_id = "";
    auto record = stored(succeeded);
    auto result = handoff(record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid device id in Agent state");

    auto verdict = run_async(2, reconcile_pending_completion(*client, state, credentials, record));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message, "invalid device id in Agent state");
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_TRUE(fs::exists(root / "742d31.json"));
}

TEST_F(HandoffTest, AnUnreachableGatewayKeepsTheFile) {
    state.gateway = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    auto record = stored(succeeded);
    auto result = handoff(record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "send pending completion: transport_class=connect_failure io_kind=ConnectionRefused");
    // Unanswered: a recovery pass stops rather than wait as long for every later record.
    EXPECT_TRUE(result.error().unreachable);
    EXPECT_TRUE(fs::exists(root / "742d31.json"));

    auto verdict = run_async(2, reconcile_pending_completion(*client, state, credentials, record));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message,
              "reconcile pending completion transport failed: transport_class=connect_failure io_kind=ConnectionRefused");
    EXPECT_TRUE(verdict.error().unreachable);
}

TEST_F(HandoffTest, PostAndReconcileReportWhatTheGatewaySaid) {
    gw.respond(completed_path, {503, "later"});
    gw.respond(reconcile_path,
               {200, R"({"terminal":false,"receipt":{"status":"succeeded","result":{"count":1,"items":["a"]}}})"});
    auto posted = run_async(2, post_pending_completion(*client, state, credentials, succeeded, pool));
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_FALSE(posted->delivered);
    EXPECT_EQ(posted->status, 503u);
    EXPECT_EQ(posted->body, "later");

    auto verdict = run_async(2, reconcile_pending_completion(*client, state, credentials, succeeded));
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_EQ(*verdict, ReconciliationVerdict::NotTerminal);

    gw.respond(completed_path, {299, "fine"});
    auto delivered = run_async(2, post_pending_completion(*client, state, credentials, succeeded, pool));
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_TRUE(delivered->delivered);
}

TEST(SmallOutcome, OnlyAFewValuesAndLittleTextStayOffThePool) {
    auto nested = nlohmann::json::array();
    for (std::size_t i = 0; i < small_outcome_nodes; ++i) nested = nlohmann::json::array({nested});
    struct Case {
        const char* name;
        protocol::TaskOutcome outcome;
        bool small;
    };
    const std::vector<Case> cases = {
        {"a failure", protocol::TaskOutcome::failed({"c", std::string(small_outcome_bytes * 2, 'x'), false}), true},
        {"an echo", protocol::TaskOutcome::succeeded({{"echo", {{"n", 1}}}}), true},
        {"an array with as many values as allowed",
         protocol::TaskOutcome::succeeded(nlohmann::json(std::vector<int>(small_outcome_nodes - 1, 0))), true},
        {"an array of one value too many",
         protocol::TaskOutcome::succeeded(nlohmann::json(std::vector<int>(small_outcome_nodes, 0))), false},
        {"nesting deeper than the values allowed", protocol::TaskOutcome::succeeded(nested), false},
        {"a text over the bytes allowed",
         protocol::TaskOutcome::succeeded({{"stdout", std::string(small_outcome_bytes + 1, 'x')}}), false},
        {"a key over the bytes allowed",
         protocol::TaskOutcome::succeeded({{std::string(small_outcome_bytes + 1, 'k'), 1}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(small_outcome(c.outcome), c.small);
    }
}

TEST(CompletionReceipt, MatchesOnlyTheSameVariantAndExactlyEqualValue) {
    struct Case {
        const char* name;
        const PendingCompletion* record;
        const char* receipt;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"same result, other key order and extra members", &succeeded,
         R"({"result":{"items":["a"],"count":1},"status":"succeeded","task_id":"t-9"})", true},
        {"same failure", &failed,
         R"({"status":"failed","error":{"code":"component_failed","message":"boom","retryable":false}})", true},
        {"result differs in one value", &succeeded, R"({"status":"succeeded","result":{"count":1,"items":["b"]}})",
         false},
        {"float for an integer", &succeeded, R"({"status":"succeeded","result":{"count":1.0,"items":["a"]}})", false},
        {"extra member in the result", &succeeded,
         R"({"status":"succeeded","result":{"count":1,"items":["a"],"more":null}})", false},
        {"result missing", &succeeded, R"({"status":"succeeded"})", false},
        {"status missing", &succeeded, R"({"result":{"count":1,"items":["a"]}})", false},
        {"status not a string", &succeeded, R"({"status":1,"result":{"count":1,"items":["a"]}})", false},
        {"not an object", &succeeded, R"(["succeeded",{"count":1,"items":["a"]}])", false},
        {"failed receipt for success", &succeeded,
         R"({"status":"failed","result":{"count":1,"items":["a"]}})", false},
        {"succeeded receipt for failure", &failed,
         R"({"status":"succeeded","error":{"code":"component_failed","message":"boom","retryable":false}})", false},
        {"retryable differs", &failed,
         R"({"status":"failed","error":{"code":"component_failed","message":"boom","retryable":true}})", false},
        {"failure with an extra member", &failed,
         R"({"status":"failed","error":{"code":"component_failed","message":"boom","retryable":false,"x":1}})",
         false},
        {"error missing", &failed, R"({"status":"failed"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(completion_receipt_matches(parse(c.receipt), *c.record), c.matches);
    }

    // A stored float never equals an integer receipt either.
    auto stored_float = succeeded_record("t-1", parse("1.0"));
    EXPECT_FALSE(completion_receipt_matches(parse(R"({"status":"succeeded","result":1})"), stored_float));
    EXPECT_TRUE(completion_receipt_matches(parse(R"({"status":"succeeded","result":1.0})"), stored_float));
    auto stored_null = succeeded_record("t-1", nullptr);
    EXPECT_TRUE(completion_receipt_matches(parse(R"({"status":"succeeded","result":null})"), stored_null));
}

}  // namespace
}  // namespace quarvel::agent
