// The task queue as a device sees it: offers until accepted or rejected, held polls,
// completions with receipts, reconciliation, resume, cancellation, OAuth approval, and a
// restart that keeps it all.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::testing {
namespace {

namespace path = gateway::path;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A body the strict parser refuses becomes a default-constructed Json, so a comparison with the
// expected value fails as an ordinary test failure instead of an empty result being dereferenced.
Json parse(const std::string& body) {
    auto parsed = json::parse_strict(body);
    return parsed ? std::move(*parsed) : Json();
}

// The ids keep the order of the answer, so a match with ElementsAre checks the order of the offers
// as well as which tasks they are.
std::vector<std::string> ids_of(const Json& offers) {
    std::vector<std::string> ids;
    for (const auto& offer : offers) ids.push_back(offer.at("task_id").get<std::string>());
    return ids;
}

// The result may be any JSON value, not just an object: succeeded(1) gives
// {"status":"succeeded","result":1}.
Json succeeded(Json result) { return Json{{"status", "succeeded"}, {"result", std::move(result)}}; }

// Each test starts with a running gateway and one online device. The helpers send as that device's
// session unless they take another one through `as`, and they hand back the status or response
// unasserted, so a test can expect a refusal as easily as a success.
class Tasks : public ReferenceGatewayTest {
protected:
    std::unique_ptr<TestDevice> device;
    TestSession session;

    void SetUp() override {
        ReferenceGatewayTest::SetUp();
        start();
        // The device comes online through the gateway, so the server has to be started first.
        std::tie(device, session) = online_device("device");
    }

    // The record is nested under `field` beside what the session adds to the body. A null `as`
    // means the fixture's own session; passing another lets a test act as a different device.
    unsigned update(std::string_view target, const std::string& field, Json record, const TestSession* as = nullptr) {
        const TestSession& s = as ? *as : session;
        return post(target, s.with(field, std::move(record))).status;
    }
    unsigned accept(const std::string& task) { return update(path::accepted, "accepted", Json{{"task_id", task}}); }
    agent::HttpResponse complete(const std::string& task, Json outcome, const TestSession* as = nullptr) {
        const TestSession& s = as ? *as : session;
        return post(path::completed, s.with("completed", Json{{"task_id", task}, {"outcome", std::move(outcome)}}));
    }
    // Here the task id and key sit at the top level beside the credentials, unlike the reports
    // above, which nest their record under a named field.
    agent::HttpResponse reconcile(const std::string& task, const std::string& key) {
        Json body = session.credentials();
        body["task_id"] = task;
        body["idempotency_key"] = key;
        return post(path::reconcile_completion, body);
    }
    // The key is read from the gateway's record of the task and not from an offer, so it can be
    // had before any poll and after the task has ended.
    std::string key_of(const std::string& task) { return show(task).at("idempotency_key").get<std::string>(); }

    // Whether `n` polls are held open; a safety net bounds the wait, nothing is timed.
    bool wait_until_held(std::size_t n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // More than `n` held polls also satisfies the wait. On a timeout the caller gets false and
        // can fail with its own assertion.
        while (server->held_polls() < n) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(Tasks, ATaskIsOfferedUntilAcceptedOrRejectedAndAHeldTaskStaysOnOffer) {
    const std::string first = submit(device->id, Json{{"n", 1}});
    const std::string second = submit(device->id, Json{{"n", 2}});
    const std::string third = submit(device->id, Json{{"n", 3}});

    // Three tasks are queued and two asked for, so the answer shows both the limit and the order:
    // the earliest submitted come first.
    Json offers = poll(session, 2);
    EXPECT_THAT(ids_of(offers), ElementsAre(first, second));
    EXPECT_EQ(offers[0].at("tool"), "agent.echo");
    EXPECT_EQ(offers[0].at("arguments"), (Json{{"n", 1}}));
    EXPECT_EQ(offers[0].at("idempotency_key"), key_of(first));
    EXPECT_FALSE(offers[0].contains("deadline_ms"));
    EXPECT_THAT(ids_of(poll(session, 2)), ElementsAre(first, second));  // not taken yet: offered again

    EXPECT_EQ(accept(first), 200u);
    EXPECT_EQ(update(path::rejected, "rejected",
                     Json{{"task_id", second}, {"code", "capability_denied"}, {"message", "no"}, {"retryable", false}}),
              200u);
    EXPECT_EQ(update(path::local_approval_wait, "approval",
                     Json{{"approval_id", "approval:1"}, {"task_id", third}, {"capability", "agent.echo"},
                          {"reason", "ask"}, {"created_at_ms", 1}, {"expires_at_ms", 2}}),
              200u);
    // The accepted and the rejected task are gone from the offers, while the one waiting for local
    // approval is still there and can be accepted below.
    EXPECT_THAT(ids_of(poll(session)), ElementsAre(third));
    EXPECT_EQ(show(third).at("state"), "waiting_approval");
    EXPECT_EQ(show(second).at("rejection").at("code"), "capability_denied");

    EXPECT_EQ(accept(third), 200u);
    EXPECT_EQ(accept(third), 200u);  // a repeated acceptance changes nothing
    EXPECT_EQ(poll(session), Json::array());
    EXPECT_EQ(show(first).at("state"), "accepted");
    EXPECT_EQ(show(first).at("session_id"), session.session_id);
    // A rejection is final: a later acceptance of the same task is a conflict.
    EXPECT_EQ(accept(second), 409u);

    // Other devices never see this device's tasks.
    auto [other, other_session] = online_device("other");
    // A fresh task is left queued for the first device, so the empty answer to the other device
    // comes from the separation of devices and not from an empty queue.
    submit(device->id);
    EXPECT_EQ(poll(other_session), Json::array());
    EXPECT_EQ(update(path::accepted, "accepted", Json{{"task_id", first}}, &other_session), 404u);
}

TEST_F(Tasks, MaxTasksBoundsEachAnswerAndDeadlinesTravelWithTheOffer) {
    for (int i = 0; i < 5; ++i) submit(device->id);
    // The task goes straight into the store because this form carries a deadline; offers made
    // through the submit calls above have no deadline_ms at all.
    auto with_deadline = store().submit_task(gateway::NewTask{device->id, "agent.echo", Json::object(), 1234}, now_ms);
    ASSERT_TRUE(with_deadline);
    EXPECT_EQ(poll(session, 1).size(), 1u);
    // Zero is a valid limit and gives an empty answer even though six tasks are waiting.
    EXPECT_EQ(poll(session, 0).size(), 0u);
    Json all = poll(session, 64);
    // Five plain tasks plus the one with a deadline. This must be an ASSERT, since the next line
    // indexes the sixth entry.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[5].at("deadline_ms"), 1234);
}

TEST_F(Tasks, AnEmptyPollIsHeldAndAnsweredWhenATaskArrives) {
    auto options_with_hold = options();
    options_with_hold.poll_hold = std::chrono::minutes(10);
    server->stop();
    start(options_with_hold);  // same database, now with a hold no test could wait out

    // The async policy is needed: a deferred poll would not be sent until get(), and the wait for
    // a held poll would time out.
    auto held = std::async(std::launch::async, [&] { return poll(session); });
    // The task may be submitted only once the poll is held; submitted earlier, it could be found
    // at once and the wake-up would go untested.
    ASSERT_TRUE(wait_until_held(1));
    // A held poll holds nothing else up.
    EXPECT_EQ(post(path::cancellations, session.with("max_tasks", 64)).status, 200u);
    // The task comes from another connection, as from the operator command.
    const std::string task = submit(device->id);
    EXPECT_THAT(ids_of(held.get()), ElementsAre(task));

    // A cancellation for the device ends a held poll too, so the device asks for it next.
    ASSERT_EQ(accept(task), 200u);
    // The task was accepted first so that nothing is on offer; otherwise this poll would be
    // answered immediately instead of being held.
    auto second = std::async(std::launch::async, [&] { return poll(session); });
    ASSERT_TRUE(wait_until_held(1));
    ASSERT_TRUE(store().cancel_task(task, now_ms));
    // The poll ends with no offers, long before its ten-minute hold is up. The cancelled id itself
    // comes from the cancellations request that follows.
    EXPECT_EQ(second.get(), Json::array());
    EXPECT_EQ(parse(post(path::cancellations, session.with("max_tasks", 64)).body), Json::array({task}));
}

TEST_F(Tasks, CompletionsAreRecordedOnceWithTheirReceiptAndReconciledFromIt) {
    const std::string task = submit(device->id);
    const std::string key = key_of(task);

    auto before = reconcile(task, key);
    ASSERT_EQ(before.status, 200u) << before.body;
    // The whole object is compared, so this also shows that an unfinished task's answer carries no
    // receipt.
    EXPECT_EQ(parse(before.body), (Json{{"terminal", false}}));
    EXPECT_EQ(complete(task, succeeded(1)).status, 409u);  // not accepted yet

    ASSERT_EQ(accept(task), 200u);
    EXPECT_EQ(complete(task, succeeded(Json{{"echo", {1, 2}}})).status, 200u);
    EXPECT_EQ(complete(task, succeeded(Json{{"echo", {1, 2}}})).status, 200u);  // the same again

    struct Conflict {
        const char* name;
        Json outcome;
    };
    // Each outcome differs from the recorded {"echo":[1,2]} in one way. The float case matters
    // because ordinary JSON comparison holds 1.0 equal to 1, so the 409 shows that number types
    // are compared too.
    const Conflict conflicts[] = {
        {"another result", succeeded(Json{{"echo", {1, 3}}})},
        {"a float for an integer", succeeded(Json{{"echo", {1.0, 2}}})},
        {"failed instead", Json{{"status", "failed"}, {"error", {{"code", "x"}, {"message", "m"}, {"retryable", false}}}}},
    };
    for (const auto& c : conflicts) {
        SCOPED_TRACE(c.name);
        auto answer = complete(task, c.outcome);
        EXPECT_EQ(answer.status, 409u);
        EXPECT_EQ(answer.body, "task already completed with a different outcome");
    }

    auto after = parse(reconcile(task, key).body);
    EXPECT_EQ(after.at("terminal"), true);
    // Strict equality is used for the same reason: a receipt that came back with 1.0 in place of 1
    // would pass a plain comparison.
    EXPECT_TRUE(json::strict_equal(after.at("receipt"), succeeded(Json{{"echo", {1, 2}}})));
    EXPECT_EQ(show(task).at("state"), "completed");

    // A known task with the wrong key is a conflict, while an unknown task is not found, whatever
    // key comes with it.
    auto wrong_key = reconcile(task, "idem_other");
    EXPECT_EQ(wrong_key.status, 409u);
    EXPECT_EQ(reconcile("task_unknown", key).status, 404u);

    // A rejected task is final without a receipt.
    const std::string rejected = submit(device->id);
    ASSERT_EQ(update(path::rejected, "rejected",
                     Json{{"task_id", rejected}, {"code", "c"}, {"message", "m"}, {"retryable", true},
                          {"retry_after_ms", 5}}),
              200u);
    EXPECT_EQ(parse(reconcile(rejected, key_of(rejected)).body), (Json{{"terminal", true}}));
}

TEST_F(Tasks, AnOutcomeMayArriveUnderAnEarlierSessionOfTheSameDevice) {
    const std::string task = submit(device->id);
    ASSERT_EQ(accept(task), 200u);
    // `session` keeps the credentials the task was accepted under although the device now has a
    // newer session. The second completion repeats the same outcome from the newer one, so it is a
    // repeat and not a conflict.
    TestSession later = connect(*device);
    EXPECT_EQ(complete(task, succeeded("done")).status, 200u);  // the claim session's credentials
    EXPECT_EQ(complete(task, succeeded("done"), &later).status, 200u);
}

TEST_F(Tasks, ResumeIsRecordedInTheHistoryOfEachDeclaredTask) {
    const std::string task = submit(device->id);
    ASSERT_EQ(accept(task), 200u);
    TestSession next = connect(*device);
    // The second checkpoint names a task this gateway was not given, and the 200 shows that one
    // such entry does not fail the whole request.
    Json resume{{"device_id", device->id},
                {"previous_session_id", session.session_id},
                {"checkpoints", Json::array({Json{{"task_id", task}, {"idempotency_key", key_of(task)}, {"completed", true}},
                                             Json{{"task_id", "task_elsewhere"}, {"idempotency_key", "k"}, {"completed", false}}})}};
    EXPECT_EQ(post(path::resume, next.with("resume", resume)).status, 200u);

    Json events = show(task).at("events");
    const Json& last = events.back();
    EXPECT_EQ(last.at("kind"), "resumed");
    EXPECT_EQ(last.at("detail").at("session_id"), next.session_id);
    EXPECT_EQ(last.at("detail").at("completed"), true);

    // Nothing but the device id changes, so the 400 comes from its mismatch with the device that
    // owns the session.
    resume["device_id"] = "dev_someone_else";
    EXPECT_EQ(post(path::resume, next.with("resume", resume)).status, 400u);
}

TEST_F(Tasks, CancellingBeforeAcceptanceWithdrawsTheOfferAndAfterItTellsTheDeviceOnce) {
    const std::string queued = submit(device->id);
    const std::string running = submit(device->id);
    ASSERT_EQ(accept(running), 200u);

    // A task not yet accepted is cancelled on the spot. An accepted one is already with the
    // device, so its cancellation is only requested and the task stays open until an outcome
    // arrives.
    auto withdrawn = store().cancel_task(queued, now_ms);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->at("result"), "cancelled");
    auto requested = store().cancel_task(running, now_ms);
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->at("result"), "cancel_requested");

    EXPECT_EQ(poll(session), Json::array());
    EXPECT_EQ(accept(queued), 409u);
    auto first = post(path::cancellations, session.with("max_tasks", 64));
    // The withdrawn task is absent here, as the device had not accepted it. Asking again gives an
    // empty list, because the id was already handed over.
    EXPECT_EQ(parse(first.body), Json::array({running}));
    EXPECT_EQ(parse(post(path::cancellations, session.with("max_tasks", 64)).body), Json::array());

    // The cancelled task still ends through its outcome.
    auto cancelled = Json{{"status", "failed"}, {"error", {{"code", "cancelled"}, {"message", "m"}, {"retryable", false}}}};
    EXPECT_EQ(complete(running, cancelled).status, 200u);
    // Once the outcome is recorded, there is nothing left to cancel and the store returns an
    // error.
    EXPECT_FALSE(store().cancel_task(running, now_ms));
}

TEST_F(Tasks, ADeviceApprovesItsOwnPendingOAuthRequestOnce) {
    auto request = store().create_oauth_request(device->id, "https://example.test/back?x=1", now_ms + 1000, now_ms);
    auto expiring = store().create_oauth_request(device->id, "https://example.test/late", now_ms + 1000, now_ms);
    ASSERT_TRUE(request && expiring);
    auto [other, other_session] = online_device("other");

    // Another device is told the request does not exist, and its attempt does not use the request
    // up: the owner's approval still succeeds next.
    EXPECT_EQ(post(path::oauth_approve_from_device, other_session.with("request_id", *request)).status, 404u);
    auto approved = post(path::oauth_approve_from_device, session.with("request_id", *request));
    ASSERT_EQ(approved.status, 200u) << approved.body;
    EXPECT_EQ(parse(approved.body), (Json{{"redirect_url", "https://example.test/back?x=1"}}));
    EXPECT_EQ(post(path::oauth_approve_from_device, session.with("request_id", *request)).status, 409u);
    // The clock moves to exactly the expiry time, now_ms + 1000, so the 410 also pins the
    // boundary: a request has expired at that instant, not just after it.
    now_ms += 1000;
    EXPECT_EQ(post(path::oauth_approve_from_device, session.with("request_id", *expiring)).status, 410u);
}

TEST_F(Tasks, ARestartedGatewayKeepsEveryRecord) {
    // One task is finished and one left queued, so both kinds of record have to come through the
    // restart.
    const std::string done = submit(device->id, Json{{"keep", true}});
    const std::string waiting = submit(device->id);
    ASSERT_EQ(accept(done), 200u);
    ASSERT_EQ(complete(done, succeeded(Json{{"keep", true}})).status, 200u);

    restart();

    EXPECT_THAT(ids_of(poll(session)), ElementsAre(waiting));  // the session itself survived
    auto receipt = parse(reconcile(done, key_of(done)).body);
    EXPECT_TRUE(json::strict_equal(receipt.at("receipt"), succeeded(Json{{"keep", true}})));
    // The stored outcome still guards against a different one after the restart, so a late
    // conflicting report cannot replace it.
    EXPECT_EQ(complete(done, succeeded(Json{{"keep", false}})).status, 409u);
    auto stats = store().stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->at("tasks").at("completed"), 1);
    EXPECT_EQ(stats->at("tasks").at("queued"), 1);
    // The device can also open a new session, so its enrolment was kept along with its old
    // session.
    EXPECT_EQ(connect_raw(*device).status, 200u);
}

}  // namespace
}  // namespace quarvel::testing
