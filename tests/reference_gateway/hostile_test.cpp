// Hostile answers: well-formed but wrong on purpose, for the semantic soak. Each handles the
// request in full and then rewrites the answer; and the request trace a soak judges.
#include <cstdint>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::testing {
namespace {

namespace path = gateway::path;
using ::testing::Contains;
using ::testing::Each;

// Also used on each line of the trace file, where an unreadable line becomes null and then fails
// the `contains()` checks.
Json parse(const std::string& body) {
    auto parsed = json::parse_strict(body);
    return parsed ? std::move(*parsed) : Json();
}

// A multiset keeps repeats, so `size()` counts offers while `count()` tells how often one task was
// offered. A plain set would hide the duplicates these tests look for.
std::multiset<std::string> ids_of(const Json& offers) {
    std::multiset<std::string> ids;
    for (const auto& offer : offers) ids.insert(offer.at("task_id").get<std::string>());
    return ids;
}

// `device` and `session` are empty until `start_with` has run, so each test calls it before it
// uses them or the helpers below.
class Hostile : public ReferenceGatewayTest {
protected:
    std::unique_ptr<TestDevice> device;
    TestSession session;

    // Serves with these rules (seeded) and brings a device online.
    void start_with(std::initializer_list<const char*> rules, std::filesystem::path trace = {}) {
        auto opts = options();
        for (const char* spec : rules) {
            auto rule = gateway::parse_fault_rule(spec);
            // gtest allows fatal assertions only in functions that return void, so the helper
            // leaves its results in members instead of returning them.
            ASSERT_TRUE(rule) << rule.error();
            opts.faults.push_back(*rule);
        }
        // A fixed seed makes the random faults draw the same values for the same requests, so the
        // bounds checked below do not vary from run to run.
        opts.fault_seed = 26;
        opts.trace_file = std::move(trace);
        start(opts);
        // Runs after `start`, so the rules already apply to this enrollment and connect. A rule on
        // the connect path has therefore rewritten the answer behind `session`.
        std::tie(device, session) = online_device("device");
    }
    unsigned accept(const std::string& task) {
        return post(path::accepted, session.with("accepted", Json{{"task_id", task}})).status;
    }
    unsigned complete(const std::string& task) {
        Json outcome{{"status", "succeeded"}, {"result", 1}};
        return post(path::completed, session.with("completed", Json{{"task_id", task}, {"outcome", outcome}})).status;
    }
};

TEST_F(Hostile, AConnectAnswerCarriesAnyIntervalOrTheModeInAnyLetterCase) {
    // The first rule hits only about half of the connects, while the second carries no chance of
    // its own. Over 40 connects both effects have to show up.
    start_with({"/v3/device/connect=interval@0.5", "/v3/device/connect=mode-case"});
    std::set<std::uint64_t> intervals;
    std::set<std::string> modes;
    for (int i = 0; i < 40; ++i) {
        auto answer = connect_raw(*device);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        // Still a session the agent can read.
        auto accepted = protocol::DeviceAccepted::from_json(parse(answer.body));
        ASSERT_TRUE(accepted) << answer.body;
        // Read as an unsigned 64-bit value, because the drawn intervals may exceed what a signed
        // one can hold.
        intervals.insert(accepted->heartbeat_interval_ms);
        modes.insert(parse(answer.body).at("security_mode").get<std::string>());
    }
    // The interval drawn (the device's own is 10000), from below 500 ms to beyond 2^63.
    EXPECT_LT(*intervals.begin(), 500u);
    // The set is ordered, so its last element is the largest interval drawn. 2^63 is one more than
    // the greatest signed 64-bit value, which makes this a test of the agent's integer handling.
    EXPECT_GE(*intervals.rbegin(), std::uint64_t{1} << 63);
    // More than two spellings shows that the letter case varies between answers and is not just
    // one fixed alternative to "trusted".
    EXPECT_GT(modes.size(), 2u);
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode);
        std::string lower = mode;
        // `tolower` is undefined for negative values other than EOF, and `char` may be signed,
        // hence the cast to `unsigned char` first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower, "trusted");
    }
}

TEST_F(Hostile, AFloodedPollOffersUpToTenTimesMaxTasks) {
    start_with({"/v3/device/tasks/poll-batch=flood"});
    // Thirty tasks are more than the 20 that a flood may offer for `max_tasks` 2, so the bound
    // below is not met merely because the queue ran short.
    for (int i = 0; i < 30; ++i) submit(device->id);
    std::size_t most = 0;
    for (int i = 0; i < 10; ++i) {
        auto ids = ids_of(poll(session, 2));
        EXPECT_LE(ids.size(), 20u);
        // Copying into a set drops duplicates; equal sizes mean that a flood offers distinct
        // tasks, unlike the repeat fault.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
        most = std::max(most, ids.size());
    }
    // A single poll may happen to stay within the limit, so the largest of ten is what must exceed
    // the 2 asked for.
    EXPECT_GT(most, 2u);
}

TEST_F(Hostile, ARepeatedPollOffersEachTaskTwiceOrMore) {
    start_with({"/v3/device/tasks/poll-batch=repeat"});
    std::vector<std::string> queued;
    for (int i = 0; i < 5; ++i) queued.push_back(submit(device->id));
    // Three tasks offered two or three times each give 6 to 9 offers, which are the bounds below.
    auto ids = ids_of(poll(session, 3));
    EXPECT_GE(ids.size(), 6u);
    EXPECT_LE(ids.size(), 9u);
    // The first three submitted are the ones expected, so the poll takes the queue in order of
    // submission even when it repeats offers.
    for (int i = 0; i < 3; ++i) EXPECT_GE(ids.count(queued[i]), 2u) << i;
}

TEST_F(Hostile, AReofferingPollOffersWhatTheSessionRunsAgain) {
    start_with({"/v3/device/tasks/poll-batch=reoffer"});
    std::vector<std::string> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(submit(device->id));
    // From here the three tasks are in three states: accepted and running, completed, and still
    // queued.
    ASSERT_EQ(accept(queued[0]), 200u);
    ASSERT_EQ(accept(queued[1]), 200u);
    ASSERT_EQ(complete(queued[1]), 200u);
    // Asking for 4 with only three tasks in existence means that a missing offer is not due to the
    // limit.
    auto ids = ids_of(poll(session, 4));
    EXPECT_EQ(ids.count(queued[0]), 1u);  // accepted, no outcome yet: offered again
    EXPECT_EQ(ids.count(queued[1]), 0u);  // its outcome came
    EXPECT_EQ(ids.count(queued[2]), 1u);
    // Accepting it again changes nothing at the Gateway.
    EXPECT_EQ(accept(queued[0]), 200u);
    EXPECT_EQ(show(queued[0]).at("state"), "accepted");
    // Another session of the device is not offered what this one runs.
    auto other = connect(*device);
    // The reoffer goes by session and not by device: the same device polls here under a second
    // session and must not see the first one's running task.
    EXPECT_EQ(ids_of(poll(other, 4)).count(queued[0]), 0u);
}

TEST_F(Hostile, ATruncatedAnswerKeepsItsStatusAndTheChangeItRecorded) {
    // Both endpoints have the rule, so the refusal further down shows that a truncation rule
    // leaves an error answer whole.
    start_with({"/v3/device/tasks/accepted=truncated", "/v3/device/tasks/rejected=truncated"});
    const std::string task = submit(device->id);
    auto answer = post(path::accepted, session.with("accepted", Json{{"task_id", task}}));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.body.empty());
    // The answer arrives as a normal 200 with a body, and only parsing shows that it is
    // incomplete. An agent cannot rely on the transport to notice.
    EXPECT_FALSE(json::parse_strict(answer.body)) << answer.body;
    EXPECT_EQ(show(task).at("state"), "accepted");
    // A refusal keeps its whole body, and the connection goes on serving.
    Json rejection{{"task_id", task}, {"code", "c"}, {"message", "m"}, {"retryable", false}};
    auto refused = post(path::rejected, session.with("rejected", rejection));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, "task is already accepted");
}

TEST_F(Hostile, ACancellationPollIsFloodedWithIdsOfTasksNeverSeen) {
    start_with({"/v3/device/tasks/cancellations=cancel-flood"});
    const std::string task = submit(device->id);
    ASSERT_EQ(accept(task), 200u);
    // Cancelling after acceptance creates one genuine id that the flood has to carry among the
    // invented ones.
    ASSERT_TRUE(store().cancel_task(task, now_ms));
    for (int i = 0; i < 5; ++i) {
        auto answer = post(path::cancellations, session.with("max_tasks", 64));
        ASSERT_EQ(answer.status, 200u);
        auto ids = parse(answer.body);
        // The message is cut to 200 characters because a flooded body can hold thousands of ids.
        ASSERT_TRUE(ids.is_array()) << answer.body.substr(0, 200);
        // More than the `max_tasks` of 64, so the agent cannot count on the Gateway to respect its
        // limit.
        EXPECT_GT(ids.size(), 64u);
        EXPECT_LE(ids.size(), 5000u);
        // Every id passes the protocol's own validation, so an agent cannot filter the flood by
        // format and must cope with well-formed ids it does not know.
        EXPECT_THAT(ids, Each(::testing::Truly([](const Json& id) {
                        return id.is_string() && TaskId::create(id.get<std::string>()).ok();
                    })));
        // The genuine one is still handed out once.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), Json(task)), i == 0 ? 1 : 0);
    }
}

TEST_F(Hostile, TheTraceHasOneLinePerRequestWithWhatASoakChecks) {
    const auto trace = dir / "trace.jsonl";
    start_with({"/v3/device/connect=interval", "/v3/device/heartbeat=drop"}, trace);
    const std::string task = submit(device->id);
    poll(session, 3);
    ASSERT_EQ(accept(task), 200u);
    ASSERT_EQ(complete(task), 200u);
    // Goes straight to the client because a dropped connection yields an error instead of an
    // answer, and that error is what is checked.
    auto dropped = run_async(client->post_json(fmt::format("https://localhost:{}{}", server->port(), path::heartbeat),
                                               session.with("heartbeat", Json::object()).dump()));
    EXPECT_FALSE(dropped);
    // Stopped before the file is read, so no line can be added while the test reads it.
    server->stop();

    std::vector<Json> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(parse(line));
    // enroll, challenge, connect, poll, accepted, completed, heartbeat (which the client may
    // send again on a fresh connection after the drop)
    ASSERT_GE(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Each(::testing::Truly([this](const Json& l) {
                    return l.contains("at_ms") && l.at("at_ms") == now_ms.load() && l.contains("took_ms") &&
                           l.contains("path") && l.contains("status");
                })));
    // Fixed positions work because the requests are made one after another. `submit` leaves no
    // line, so the poll directly follows the connect.
    const Json& connected = lines[2];
    EXPECT_EQ(connected.at("path"), path::connect);
    EXPECT_EQ(connected.at("fault"), "interval");
    EXPECT_EQ(connected.at("session"), session.session_id);
    EXPECT_TRUE(connected.at("interval_ms").is_number_unsigned());
    // Monotonic microseconds: each answer after its request, and the task's life in order, from
    // the answer that offered it to its acceptance and its completion.
    for (const auto& l : lines) {
        SCOPED_TRACE(l.dump());
        ASSERT_TRUE(l.contains("read_us") && l.at("read_us").is_number_integer());
        ASSERT_TRUE(l.contains("answered_us") && l.at("answered_us").is_number_integer());
        // Equality is allowed, since both readings may fall within the same microsecond.
        EXPECT_GE(l.at("answered_us").get<std::int64_t>(), l.at("read_us").get<std::int64_t>());
    }
    // Compares times across lines: the client had the poll's answer before it sent the acceptance,
    // so the two spans cannot overlap.
    EXPECT_LE(lines[3].at("answered_us").get<std::int64_t>(), lines[4].at("read_us").get<std::int64_t>());
    EXPECT_LE(lines[4].at("answered_us").get<std::int64_t>(), lines[5].at("read_us").get<std::int64_t>());
    const Json& polled = lines[3];
    EXPECT_EQ(polled.at("session"), session.session_id);
    EXPECT_EQ(polled.at("max_tasks"), 3);
    EXPECT_EQ(polled.at("offered"), Json::array({task}));
    for (std::size_t i : {4u, 5u}) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i].at("task"), task);
        EXPECT_EQ(lines[i].at("session"), session.session_id);
        EXPECT_EQ(lines[i].at("status"), 200);
    }
    // The number of retries is left open, but the size check above guarantees at least one pass. A
    // status of 0 records that no answer was sent.
    for (std::size_t i = 6; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i].at("path"), path::heartbeat);
        EXPECT_EQ(lines[i].at("status"), 0);
        EXPECT_EQ(lines[i].at("fault"), "drop");
    }
}

}  // namespace
}  // namespace quarvel::testing
