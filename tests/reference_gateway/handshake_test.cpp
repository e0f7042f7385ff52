// Enrollment, approval, the signed handshake and the session check, through real HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::testing {
namespace {

namespace path = gateway::path;
using ::testing::HasSubstr;

// A body that does not parse becomes a null Json rather than a failure here; a test that then
// reads a field with `at()` fails at that read.
Json parse(const std::string& body) {
    auto parsed = json::parse_strict(body);
    return parsed ? std::move(*parsed) : Json();
}

// Token and key are separate arguments so a test can pair one token with several device keys,
// which is how reuse is tested. The request-enrollment endpoint takes the same body without the
// token field.
Json enrollment_body(const std::string& token, const TestDevice& device) {
    return Json{{"enrollment_token", token},
                {"device_public_key", device.identity.public_key_hex()},
                {"hostname", "box-1"},
                {"platform", "linux"},
                {"agent_version", "3.1.37"}};
}

// The tests share a server started with the fixture's default options. Time stands still unless a
// test moves `now_ms`, so the expiry checks can land on an exact millisecond.
class Handshake : public ReferenceGatewayTest {
protected:
    // This override replaces the base `SetUp`, so it has to call it explicitly, and before
    // `start()`, which serves with what the fixture holds.
    void SetUp() override {
        ReferenceGatewayTest::SetUp();
        start();
    }
};

TEST_F(Handshake, ASingleUseTokenEnrollsOneDeviceWhichThenConnectsWithItsDeviceSettings) {
    TestDevice first(dir.make_subdir("first"));
    TestDevice second(dir.make_subdir("second"));
    const std::string token = create_token();

    auto enrolled = post(path::enroll, enrollment_body(token, first));
    ASSERT_EQ(enrolled.status, 200u) << enrolled.body;
    first.id = parse(enrolled.body).at("device_id").get<std::string>();
    EXPECT_FALSE(parse(enrolled.body).at("credential_id").get<std::string>().empty());

    // The second device is new and its body is well formed, so only the spent token can cause the
    // refusal. The text names three possible causes, so the caller does not learn which one
    // applied.
    auto reused = post(path::enroll, enrollment_body(token, second));
    EXPECT_EQ(reused.status, 401u);
    EXPECT_EQ(reused.body, "enrollment token is invalid, used or expired");

    // Read before `set_device` below, so these are the values a device has when no operator has
    // set any: trusted mode and a heartbeat every 10 seconds.
    auto accepted = parse(connect_raw(first).body);
    EXPECT_EQ(accepted.at("security_mode"), "trusted");
    EXPECT_EQ(accepted.at("heartbeat_interval_ms"), 10000);
    // Exact equality holds because the server reads the fixture's clock, which this test does not
    // move.
    EXPECT_EQ(accepted.at("server_time_ms"), now_ms.load());

    // The change goes in through the operator's own database connection while the server runs. The
    // next connect must pick it up without a restart.
    ASSERT_TRUE(store().set_device(first.id, "guarded", 750));
    accepted = parse(connect_raw(first).body);
    EXPECT_EQ(accepted.at("security_mode"), "guarded");
    EXPECT_EQ(accepted.at("heartbeat_interval_ms"), 750);
    // Two connections are two sessions.
    EXPECT_NE(connect(first).session_id, connect(first).session_id);
}

TEST_F(Handshake, TokensExpireAndReusableTokensEnrollMany) {
    // The arguments are reusable, expiry time and current time. This token is reusable as well, so
    // its refusal below can come only from its expiry and not from use.
    auto expiring = store().create_token(true, now_ms + 1000, now_ms);
    // An expiry of 0 means no expiry: read as a time it would lie far before 1'800'000'000'000,
    // yet both enrollments with this token succeed.
    auto reusable = store().create_token(true, 0, now_ms);
    ASSERT_TRUE(expiring && reusable);
    TestDevice a(dir.make_subdir("a"));
    TestDevice b(dir.make_subdir("b"));
    EXPECT_EQ(post(path::enroll, enrollment_body(*reusable, a)).status, 200u);
    EXPECT_EQ(post(path::enroll, enrollment_body(*reusable, b)).status, 200u);
    // The clock lands exactly on the expiry, 1'800'000'001'000, so the check shows that a token is
    // already refused at that millisecond and not only after it.
    now_ms += 1000;
    EXPECT_EQ(post(path::enroll, enrollment_body(*expiring, a)).status, 401u);
}

TEST_F(Handshake, ThePendingDeviceIsNotApprovedUntilTheOperatorApprovesIt) {
    TestDevice device(dir.make_subdir("pending"));
    // The shared body is reused with the token field removed, since this path asks for approval
    // instead of presenting a token.
    Json body = enrollment_body("", device);
    body.erase("enrollment_token");
    auto requested = post(path::request_enrollment, body);
    ASSERT_EQ(requested.status, 200u) << requested.body;
    device.id = parse(requested.body).at("device_id").get<std::string>();

    // The device signs a fresh nonce with its own key, so the proof itself is in order and the
    // missing approval is the only reason for the 401.
    auto refused = connect_raw(device);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_THAT(refused.body, HasSubstr("not been approved"));

    ASSERT_TRUE(store().approve_device(device.id, now_ms));
    EXPECT_EQ(connect_raw(device).status, 200u);
    // Asking again with the same key keeps the device id and its approval.
    EXPECT_EQ(parse(post(path::request_enrollment, body).body).at("device_id"), device.id);
    // Connecting once more shows that the repeated request did not put the device back into the
    // pending state.
    EXPECT_EQ(connect_raw(device).status, 200u);
}

TEST_F(Handshake, TheProofMustBeFreshSignedByTheEnrolledKeyOverWhatTheHelloSays) {
    TestDevice device(dir.make_subdir("device"));
    TestDevice stranger(dir.make_subdir("stranger"));
    enroll(device);
    enroll(stranger);

    // Each call asks for a new nonce, issued to the device named in the request. The cases below
    // rely on that binding when they present one device's nonce as another's.
    auto nonce_for = [&](const TestDevice& d) {
        return parse(post(path::challenge, Json{{"device_id", d.id}}).body).at("nonce").get<std::string>();
    };
    // The proof covers `device.id`, version 3.1.37 and the nonce whatever the caller passes. Only
    // signer, nonce and the hello's version vary, so a case can break one thing while the rest
    // stays valid.
    auto connect_with = [&](const agent::DeviceIdentity& signer, const std::string& nonce, std::string_view hello_version) {
        auto proof = signer.prove(device.id, "3.1.37", nonce);
        Json hello{{"device_id", device.id}, {"hostname", "h"}, {"platform", "linux"},
                   {"agent_version", hello_version}, {"capabilities", Json::array()}, {"tool_routes", Json::object()}};
        return post(path::connect, Json{{"hello", hello}, {"proof", proof.to_json()}});
    };

    struct Case {
        const char* name;
        // A function rather than a ready answer: the nonce is fetched and the request sent when
        // the loop reaches the row, so building the table contacts no server and moves no clock.
        std::function<agent::HttpResponse()> attempt;
        const char* body;
    };
    // This first connect must succeed. It proves that the helper's request is valid when nothing
    // is altered, and it spends the nonce for the "used before" row.
    std::string used = nonce_for(device);
    ASSERT_EQ(connect_with(device.identity, used, "3.1.37").status, 200u);
    // Issued now but presented only by the last row, after that row has moved the clock by 60
    // seconds.
    std::string stale = nonce_for(device);
    // Order matters: the last row advances the clock that all rows share. Placed earlier, it would
    // let `used` be refused for its age instead of its use. The version row signs 3.1.37 but says
    // 3.1.38 in the hello, so the signature is checked against other content and fails.
    const Case cases[] = {
        {"signed by another key", [&] { return connect_with(stranger.identity, nonce_for(device), "3.1.37"); },
         "device proof signature is invalid"},
        {"hello version differs from the signed one", [&] { return connect_with(device.identity, nonce_for(device), "3.1.38"); },
         "device proof signature is invalid"},
        {"nonce used before", [&] { return connect_with(device.identity, used, "3.1.37"); },
         "nonce is unknown, used or expired"},
        {"nonce issued to another device", [&] { return connect_with(device.identity, nonce_for(stranger), "3.1.37"); },
         "nonce is unknown, used or expired"},
        {"nonce never issued", [&] { return connect_with(device.identity, "non_made_up", "3.1.37"); },
         "nonce is unknown, used or expired"},
        {"nonce expired", [&] { now_ms += 60'000; return connect_with(device.identity, stale, "3.1.37"); },
         "nonce is unknown, used or expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.attempt();
        // The status is the same for all rows, so only the body tells a bad signature from a bad
        // nonce.
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, c.body);
    }

    // A failed attempt spends its nonce too, so a proof can never be retried.
    std::string nonce = nonce_for(device);
    // The nonce was fetched after the clock moved, so age cannot explain the second refusal. That
    // attempt uses the right key and would pass if the failed one had left the nonce unspent.
    EXPECT_EQ(connect_with(stranger.identity, nonce, "3.1.37").status, 401u);
    EXPECT_EQ(connect_with(device.identity, nonce, "3.1.37").body, "nonce is unknown, used or expired");
}

TEST_F(Handshake, EverySessionRequestChecksTheSessionCredentials) {
    auto [device, session] = online_device("device");
    auto [other, other_session] = online_device("other");
    // A real queued task of the first device, so that a request let through by mistake would leave
    // a visible change in its state.
    const std::string task = submit(device->id);

    struct Credentials {
        const char* name;
        TestSession session;
    };
    // Each row mixes in at most one invented part. The last two use a genuine session id with its
    // own token and only the device id does not belong, so checking the token alone would let them
    // pass.
    const Credentials wrong[] = {
        {"wrong token", {session.device_id, session.session_id, "qst_wrong"}},
        {"unknown session", {session.device_id, "ses_unknown", session.session_token}},
        {"another device's session", {session.device_id, other_session.session_id, other_session.session_token}},
        {"session named for another device", {other_session.device_id, session.session_id, session.session_token}},
    };
    // Builds one well-formed body per endpoint for the given credentials. Device ids nested inside
    // the heartbeat and resume parts follow `s` as well, so they agree with the outer one.
    auto requests = [&](const TestSession& s) {
        std::vector<std::pair<std::string_view, Json>> list;
        Json heartbeat{{"device_id", s.device_id},
                       {"timestamp_ms", 1},
                       {"execution", {{"ready", true}, {"running_tasks", 0}, {"queued_tasks", 0}}}};
        Json hb = s.with("heartbeat", heartbeat);
        hb["agent_version"] = "3.1.37";
        list.emplace_back(path::heartbeat, hb);
        list.emplace_back(path::poll_batch, s.with("max_tasks", 8));
        list.emplace_back(path::cancellations, s.with("max_tasks", 8));
        list.emplace_back(path::accepted, s.with("accepted", Json{{"task_id", task}}));
        list.emplace_back(path::completed,
                          s.with("completed", Json{{"task_id", task}, {"outcome", {{"status", "succeeded"}, {"result", 1}}}}));
        // Reconcile takes its fields beside the credentials instead of under a nested key, hence
        // `credentials()` rather than `with()`.
        Json reconcile = s.credentials();
        reconcile["task_id"] = task;
        reconcile["idempotency_key"] = "k";
        list.emplace_back(path::reconcile_completion, reconcile);
        list.emplace_back(path::resume, s.with("resume", Json{{"device_id", s.device_id}, {"checkpoints", Json::array()}}));
        list.emplace_back(path::oauth_approve_from_device, s.with("request_id", "oar_x"));
        return list;
    };
    // Four sets of credentials at eight endpoints make 32 requests, all answered with the same
    // text, which does not say which part was wrong.
    for (const auto& w : wrong) {
        for (const auto& [target, body] : requests(w.session)) {
            SCOPED_TRACE(std::string(w.name) + " at " + std::string(target));
            auto answer = post(target, body);
            EXPECT_EQ(answer.status, 401u);
            EXPECT_EQ(answer.body, "invalid session");
        }
    }
    // The accepted and completed requests above named this task; that it is still queued shows the
    // session check comes before any change.
    EXPECT_EQ(show(task).at("state"), "queued");

    // The right credentials pass, until the session's lifetime ends.
    for (const auto& [target, body] : requests(session)) {
        // Only the heartbeat is sent in this loop, so the task is left as it was.
        if (target == path::heartbeat) {
            EXPECT_EQ(post(target, body).status, 200u);
        }
    }
    // The clock has not moved since the connect, so the session is now exactly 86'400'000 ms old,
    // and at that age it is already refused.
    now_ms += 24ull * 3600 * 1000;
    EXPECT_EQ(post(path::poll_batch, session.with("max_tasks", 1)).status, 401u);
}

TEST_F(Handshake, MalformedRequestsAreRefusedWithAShortText) {
    auto [device, session] = online_device("device");
    struct Case {
        const char* name;
        std::string_view target;
        std::string body;
        unsigned status;
        const char* text;
    };
    // Rows that need a session use a valid one, so the refusal comes from the body. The outcome
    // row names a task that was not submitted and still gets 400, so the shape is checked before
    // the task is looked up. In the last row the query string keeps a known path from matching.
    const Case cases[] = {
        {"not JSON", path::challenge, "{", 400, "at line 1"},
        {"duplicate field", path::challenge, R"({"device_id":"a","device_id":"b"})", 400, "duplicate field `device_id`"},
        {"missing field", path::enroll, R"({"device_public_key":"00"})", 400, "missing field `enrollment_token`"},
        {"wrong type", path::poll_batch, session.with("max_tasks", "8").dump(), 400, "expected u32"},
        {"empty task id", path::accepted, session.with("accepted", Json{{"task_id", ""}}).dump(), 400,
         "identifier must not be empty"},
        {"not an object", path::challenge, "[]", 400, "invalid type: sequence"},
        {"blank enrollment field", path::enroll,
         Json{{"enrollment_token", " "}, {"device_public_key", device->identity.public_key_hex()}, {"hostname", "h"},
              {"platform", "linux"}, {"agent_version", "3.1.37"}}.dump(),
         400, "must be non-empty"},
        {"bad outcome status", path::completed,
         session.with("completed", Json{{"task_id", "t"}, {"outcome", {{"status", "done"}}}}).dump(), 400,
         "unknown variant `done`"},
        {"unknown endpoint", "/v3/device/nothing", "{}", 404, "unknown endpoint"},
        {"query on a known path", "/v3/device/challenge?x=1", "{}", 404, "unknown endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post(c.target, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_THAT(answer.body, HasSubstr(c.text));
        // Bounds the answer's length, so an error text cannot grow into an echo of a large
        // request.
        EXPECT_LT(answer.body.size(), 200u);
    }
}

}  // namespace
}  // namespace quarvel::testing
