// The requests of a Gateway session against the fake Gateway over real HTTP: the handshake
// and its three outcomes, one heartbeat, and the two polls with their two failure classes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/hello_components.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/manual_clock.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/testing/run_async.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"
#include "session/handshake.hpp"
#include "session/heartbeat.hpp"
#include "session/session_polls.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

using testing::Answer;
using testing::CapturedEvents;
using testing::FakeGateway;
using testing::run_async;
using testing::TempDir;

constexpr const char* challenge_path = quarvel::gateway::path::challenge.data();
constexpr const char* connect_path = quarvel::gateway::path::connect.data();
constexpr const char* accepted_body =
    R"({"session_id":"s-1","session_token":"tok-1","heartbeat_interval_ms":15000,"server_time_ms":1})";

class SessionTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeGateway gw;
    std::shared_ptr<HttpClient> client = build_http_client(gw.client_options()).value();
    DeviceIdentity identity = DeviceIdentity::load_or_create(dir / "device.key").value();
    EnrollmentState state{"dev-1", "cred-1", gw.origin(), "3.1.37"};
    testing::TestComponentRoot components;

    void SetUp() override { components.install("files"); }

    ConnectOutcome connect() {
        return run_async(connect_once(*client, state, identity, components.root(), "box-7"));
    }
    protocol::DeviceAccepted session() { return json::decode<protocol::DeviceAccepted>(accepted_body).value(); }

    // One answer of the Gateway to a poll and the failure it must give.
    struct PollFailureCase {
        const char* name;
        Answer answer;
        bool transport;
        std::string message;  // the start of the failure text
    };
    template <class Poll>
    void expect_poll_failures(const char* path, const std::vector<PollFailureCase>& cases, Poll poll) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            gw.respond(path, c.answer);
            auto failed = poll();
            EXPECT_FALSE(failed);
            if (failed) continue;
            EXPECT_EQ(failed.error().is_transport(), c.transport);
            EXPECT_EQ(failed.error().message.substr(0, c.message.size()), c.message) << failed.error().message;
        }
    }
};

TEST_F(SessionTest, HelloNamesTheDeviceTheHostAndTheBuiltInEcho) {
    auto hello = hello_from(state, components.root(), "box-7");
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->device_id.str(), "dev-1");
    EXPECT_EQ(hello->hostname, "box-7");
    EXPECT_EQ(hello->platform, "linux");
    EXPECT_EQ(hello->agent_version, "3.1.37");
    EXPECT_EQ(hello->capabilities.size(), 2u);
    EXPECT_EQ(hello->tool_routes.at("agent.echo").str(), "agent.echo");
    EXPECT_EQ(hello->tool_routes.at("test.run").str(), "test.run");

    state.device_id = "";
    auto invalid = hello_from(state, components.root(), "box-7");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "enrollment state contains an invalid device id");
}

TEST_F(SessionTest, AcceptedConnectionSendsTheHelloAndTheProofOfTheChallengeNonce) {
    gw.respond(challenge_path, {200, R"({"nonce":"n-42"})"});
    gw.respond(connect_path, {200, accepted_body});
    auto outcome = connect();
    ASSERT_TRUE(outcome.accepted());
    EXPECT_EQ(outcome.accepted()->session.session_id.str(), "s-1");
    EXPECT_EQ(outcome.accepted()->session.security_mode, "trusted");

    EXPECT_EQ(gw.requests_to(challenge_path).at(0).json, nlohmann::json({{"device_id", "dev-1"}}));
    auto body = gw.requests_to(connect_path).at(0).json;
    EXPECT_EQ(body["hello"]["device_id"], "dev-1");
    EXPECT_EQ(body["hello"]["hostname"], "box-7");
    EXPECT_EQ(body["proof"]["nonce"], "n-42");
    // Ed25519 signatures are deterministic: the proof is the one of this nonce.
    EXPECT_EQ(body["proof"]["signature"], identity.prove("dev-1", "3.1.37", "n-42").signature);
}

TEST_F(SessionTest, EveryHandshakeAnswerHasItsOutcome) {
    struct Case {
        const char* name;
        Answer challenge;
        Answer connect;
        bool not_approved;
        std::string failure;  // empty when not a failure
        std::size_t connects;
    };
    const std::vector<Case> cases = {
        {"challenge 500", {500, "boom"}, {200, accepted_body}, false,
         "Gateway challenge rejected (500 Internal Server Error)", 0},
        {"challenge without nonce", {200, "{}"}, {200, accepted_body}, false,
         "decode authentication challenge: missing field `nonce` at line 1 column 2", 0},
        {"not been approved", {200, R"({"nonce":"n"})"}, {401, "device has not been approved"}, true, "", 1},
        {"not approved", {200, R"({"nonce":"n"})"}, {401, "not approved yet"}, true, "", 1},
        {"bad signature", {200, R"({"nonce":"n"})"}, {401, "invalid signature"}, false,
         "Gateway rejected Agent authentication (401 Unauthorized): invalid signature", 1},
        {"forbidden", {200, R"({"nonce":"n"})"}, {403, "device has not been approved"}, false,
         "Gateway rejected Agent connection (403 Forbidden): device has not been approved", 1},
        {"accepted without token", {200, R"({"nonce":"n"})"},
         {200, R"({"session_id":"s","heartbeat_interval_ms":1,"server_time_ms":1})"}, false,
         "decode Gateway connection response: missing field `session_token`", 1},
        // A body cut short: the status decides where it alone does, and an unreadable body
        // counts as empty; where the body is needed, the exchange failed in transit.
        {"challenge 500 with a cut body", Answer::cut(500), {200, accepted_body}, false,
         "Gateway challenge rejected (500 Internal Server Error)", 0},
        {"challenge with a cut body", Answer::cut(200, R"({"nonce":)"), {200, accepted_body}, false,
         "request authentication challenge: transport_kind=body", 0},
        {"401 with a cut body", {200, R"({"nonce":"n"})"}, Answer::cut(401, "not approved"), false,
         "Gateway rejected Agent authentication (401 Unauthorized): ", 1},
        {"403 with a cut body", {200, R"({"nonce":"n"})"}, Answer::cut(403, "no"), false,
         "Gateway rejected Agent connection (403 Forbidden): ", 1},
        {"accepted with a cut body", {200, R"({"nonce":"n"})"}, Answer::cut(200, R"({"session_id":)"), false,
         "connect Agent to Gateway: transport_kind=body", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw.clear_log();
        gw.respond(challenge_path, c.challenge);
        gw.respond(connect_path, c.connect);
        auto outcome = connect();
        EXPECT_EQ(outcome.not_approved(), c.not_approved);
        if (c.failure.empty()) {
            EXPECT_FALSE(outcome.failed());
        } else {
            EXPECT_TRUE(outcome.failed());
            if (outcome.failed()) {
                EXPECT_EQ(outcome.failed()->message.substr(0, c.failure.size()), c.failure)
                    << outcome.failed()->message;
            }
        }
        EXPECT_EQ(gw.count(connect_path), c.connects);
    }
}

TEST_F(SessionTest, UnreachableGatewayAndInvalidRecordFailWithoutAnAnswer) {
    state.gateway = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    auto refused = connect();
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.failed()->message, "request authentication challenge: transport_kind=connect");

    state.gateway = gw.origin();
    state.device_id = std::string(257, 'd');
    auto invalid = connect();
    ASSERT_TRUE(invalid.failed());
    EXPECT_EQ(invalid.failed()->message, "enrollment state contains an invalid device id");
    EXPECT_EQ(gw.count(challenge_path), 0u);
}

TEST_F(SessionTest, HeartbeatReportsReadinessAndLogsOnlyChangesOfState) {
    reset_last_execution_heartbeat_state();
    CapturedEvents events;
    gw.respond("/v3/device/heartbeat", {200, "ignored"});
    quarvel::testing::ManualClock clock{1700000000123};
    auto beat = [&](ExecutionCounts counts, bool accepting) {
        return run_async(send_heartbeat(*client, state, session(), counts, accepting, clock));
    };
    EXPECT_TRUE(beat({1, 2, 4}, true));
    EXPECT_TRUE(beat({1, 2, 4}, true));   // same state: no second line
    EXPECT_TRUE(beat({1, 3, 4}, true));   // full: not ready
    EXPECT_TRUE(beat({0, 0, 4}, false));  // not accepting: not ready

    auto body = gw.requests_to("/v3/device/heartbeat").at(0).json;
    EXPECT_EQ(body, nlohmann::json::parse(R"({"device_id":"dev-1","session_id":"s-1","session_token":"tok-1",
        "heartbeat":{"device_id":"dev-1","timestamp_ms":1700000000123,
                     "execution":{"ready":true,"running_tasks":1,"queued_tasks":2}},
        "agent_version":"3.1.37"})"));
    EXPECT_EQ(events.err_lines("AGENT_EXECUTION_HEARTBEAT"),
              (std::vector<std::string>{
                  "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=true running_tasks=1 queued_tasks=2",
                  "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=false running_tasks=1 queued_tasks=3",
                  "AGENT_EXECUTION_HEARTBEAT session_id=s-1 ready=false running_tasks=0 queued_tasks=0",
              }));
}

TEST_F(SessionTest, HeartbeatFailuresAreClassified) {
    quarvel::testing::ManualClock clock{1700000000123};
    gw.respond("/v3/device/heartbeat", {404, "gone"});
    auto rejected = run_async(send_heartbeat(*client, state, session(), {}, true, clock));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), HeartbeatFailure::Kind::Rejected);
    EXPECT_EQ(rejected.error().message(), "Gateway heartbeat rejected (404 Not Found)");

    gw.respond("/v3/device/heartbeat", Answer::dropped());
    auto dropped = run_async(send_heartbeat(*client, state, session(), {}, true, clock));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), HeartbeatFailure::Kind::Transport);
    EXPECT_EQ(dropped.error().message(), "heartbeat transport_kind=" + dropped.error().transport_kind());

    // The heartbeat's body is never read: only its status counts.
    struct CutCase {
        const char* name;
        unsigned status;
        bool rejected;
    };
    for (const auto& c : std::vector<CutCase>{{"200 cut short", 200, false}, {"503 cut short", 503, true}}) {
        SCOPED_TRACE(c.name);
        gw.respond("/v3/device/heartbeat", Answer::cut(c.status));
        auto sent = run_async(send_heartbeat(*client, state, session(), {}, true, clock));
        EXPECT_EQ(!sent, c.rejected);
        if (!sent) {
            EXPECT_EQ(sent.error().kind(), HeartbeatFailure::Kind::Rejected);
        }
    }

    gw.clear_log();
    state.device_id = "";
    auto invalid = run_async(send_heartbeat(*client, state, session(), {}, true, clock));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "invalid device id in Agent state");
    EXPECT_EQ(gw.count("/v3/device/heartbeat"), 0u);
}

TEST(TaskPollSize, IsTheFreeAdmissionClampedToOneThroughSixtyFour) {
    struct Case {
        std::uint64_t limit, held;
        std::uint32_t expected;
    };
    for (auto c : std::vector<Case>{{4, 3, 1}, {4, 0, 4}, {64, 0, 64}, {100, 10, 64}, {4, 4, 1}, {4, 9, 1}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " limit, " + std::to_string(c.held) + " held");
        EXPECT_EQ(task_poll_size(c.limit, c.held), c.expected);
    }
}

TEST_F(SessionTest, TaskPollAsksForOffersAndSortsFailuresIntoTwoClasses) {
    constexpr const char* path = quarvel::gateway::path::poll_batch.data();
    gw.respond(path, {200, R"([{"task_id":"t-1","tool":"agent.echo","arguments":{},"idempotency_key":"k-1"}])"});
    auto offers = run_async(poll_task_batch(*client, state, session(), 3));
    ASSERT_TRUE(offers);
    ASSERT_EQ(offers->size(), 1u);
    ASSERT_NE(offers->entries[0].offer(), nullptr);
    EXPECT_EQ(offers->entries[0].offer()->task_id.str(), "t-1");
    EXPECT_EQ(gw.requests_to(path).at(0).json,
              nlohmann::json::parse(
                  R"({"device_id":"dev-1","session_id":"s-1","session_token":"tok-1","max_tasks":3})"));

    const std::vector<PollFailureCase> cases = {
        {"rejected", {403, "no"}, false, "Gateway task batch poll rejected (403 Forbidden)"},
        {"not an array", {200, "{}"}, false, "decode Gateway task batch: "},
        {"elements that cannot be told apart", {200, R"([{"task_id":"t-1"} {"task_id":"t-2"}])"}, false,
         "decode Gateway task batch: "},
        {"dropped", Answer::dropped(), true, "poll Gateway task batch: transport_kind="},
        {"refused with a cut body", Answer::cut(503), false, "Gateway task batch poll rejected (503 Service Unavailable)"},
        {"2xx with a cut body", Answer::cut(200, R"([{"task_id":)"), true, "poll Gateway task batch: transport_kind=body"},
    };
    expect_poll_failures(path, cases, [&] { return run_async(poll_task_batch(*client, state, session(), 1)); });
}

TEST_F(SessionTest, TaskPollKeepsTheOffersBesideOneItCannotRead) {
    constexpr const char* path = quarvel::gateway::path::poll_batch.data();
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    gw.respond(path, {200, R"([{"task_id":"t-1","tool":"agent.echo","arguments":{},"idempotency_key":"k-1"},)"
                           R"({"task_id":"t-deep","tool":"agent.echo","arguments":)" + deep +
                               R"(,"idempotency_key":"k-2"},)"
                           R"({"task_id":"t-3","tool":"agent.echo","arguments":{},"idempotency_key":"k-3"},)"
                           R"({"task_id":"t-4","tool":"agent.echo","arguments":{},"idempotency_key":"k-4"}])"});
    auto batch = run_async(poll_task_batch(*client, state, session(), 3));
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ(batch->left_unread, 1u);
    ASSERT_NE(batch->entries[0].offer(), nullptr);
    ASSERT_NE(batch->entries[1].unreadable(), nullptr);
    EXPECT_EQ(batch->entries[1].unreadable()->task_id->str(), "t-deep");
    EXPECT_NE(batch->entries[1].unreadable()->error.find("recursion limit exceeded"), std::string::npos);
    ASSERT_NE(batch->entries[2].offer(), nullptr);
    EXPECT_EQ(batch->entries[2].offer()->task_id.str(), "t-3");
}

TEST_F(SessionTest, CancellationPollReturnsIdsAndSortsFailuresIntoTwoClasses) {
    constexpr const char* path = quarvel::gateway::path::cancellations.data();
    gw.respond(path, {200, R"(["t-1","t-2"])"});
    auto ids = run_async(poll_task_cancellations(*client, state, session()));
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ((*ids)[1].str(), "t-2");
    EXPECT_EQ(gw.requests_to(path).at(0).json["max_tasks"], 64);

    const std::vector<PollFailureCase> cases = {
        {"rejected", {403, "no"}, false, "Gateway cancellation poll rejected (403 Forbidden)"},
        {"not an array", {200, R"({"ids":[]})"}, false, "decode Gateway cancellations: "},
        {"invalid id", {200, R"([""])"}, false, "decode Gateway cancellations: "},
        {"dropped", Answer::dropped(), true, "poll Gateway cancellations: transport_kind="},
        {"refused with a cut body", Answer::cut(503), false,
         "Gateway cancellation poll rejected (503 Service Unavailable)"},
        {"2xx with a cut body", Answer::cut(200, R"(["t-1",)"), true, "poll Gateway cancellations: transport_kind=body"},
    };
    expect_poll_failures(path, cases, [&] { return run_async(poll_task_cancellations(*client, state, session())); });

    gw.clear_log();
    state.device_id = "";
    auto invalid = run_async(poll_task_cancellations(*client, state, session()));
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(invalid.error().is_transport());
    EXPECT_EQ(invalid.error().message, "invalid device id in Agent state");
    EXPECT_EQ(gw.count(path), 0u);
}

}  // namespace
}  // namespace quarvel::agent
