// Claiming against the fake Gateway with a real kernel, policy, broker and component root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "admission/claiming.hpp"
#include "authorization/capability_policy.hpp"
#include "delivery/session_history.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/manual_clock.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/testing/temp_dir.hpp"
#include "quarvel/testing/test_component.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;
using protocol::TaskOffer;
using testing::Answer;
using testing::CapturedEvents;
using testing::FakeGateway;
using testing::RecordedRequest;

constexpr const char* kAccepted = quarvel::gateway::path::accepted.data();
constexpr const char* kRejected = quarvel::gateway::path::rejected.data();
constexpr const char* kWait = quarvel::gateway::path::local_approval_wait.data();
constexpr const char* kApprovalLine = "AGENT_LOCAL_APPROVAL_REQUIRED ";

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}

// Runs `work` the way the run loop runs: on a strand of a two-thread io_context. The context
// must outlive the HTTP client, which may release its last copy of the strand after the run.
template <class T>
T run_on_strand(asio::io_context& io, asio::awaitable<T> work) {
    io.restart();
    std::optional<T> value;
    std::exception_ptr error;
    auto done = [&error](std::exception_ptr e) { error = e; };
    asio::co_spawn(asio::make_strand(io), store_into(std::move(work), value), done);
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

TaskOffer offer(const std::string& id, std::string tool, Json arguments = Json::object()) {
    return TaskOffer{*TaskId::create(id), std::move(tool), std::move(arguments), *IdempotencyKey::create("idem-" + id),
                     std::nullopt};
}

TaskOffer exec_offer(const std::string& id, const std::string& command) {
    return offer(id, "process.exec", Json{{"command", command}});
}

// One installed component, "process", serving "process.exec" with "process.execute".
Json process_manifest() {
    return Json::parse(R"({"name":"process","version":"1.0.0","runtime":"process","entrypoint":"component",
        "capabilities":["process.execute"],
        "actions":[{"name":"exec","tool":"process.exec","capability":"process.execute"}]})");
}

std::vector<std::string> task_ids(const std::vector<ClaimedTask>& tasks) {
    std::vector<std::string> ids;
    for (const auto& task : tasks) ids.push_back(task.offer().task_id.str());
    return ids;
}

void poison(SharedApprovalBroker& broker) {
    try {
        auto held = broker.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

// Everything claiming needs, fresh per test (or per table case when a case changes it for good).
struct Harness {
    explicit Harness(SecurityMode mode = SecurityMode::Trusted) {
        components.install("process", Json::object(), process_manifest());
        gw.respond(kAccepted, Answer(200, "{}"));
        gw.respond(kRejected, Answer(200, "{}"));
        gw.respond(kWait, Answer(200, "{}"));
        state = EnrollmentState{"device-1", "credential-1", gw.origin(), "3.1.37"};
        offer_context = OfferContext{{}, {"rm", "sudo"}, components.root()};
        use_mode(mode);
    }

    void use_mode(SecurityMode mode) {
        kernel.emplace(build_capability_policy(mode, offer_context.write_roots), builtin_tool_requirement,
                       [this] { return clock.now_millis(); });
    }

    Result<std::vector<ClaimedTask>> claim(std::vector<TaskOffer> offers) {
        return claim_batch(protocol::OfferBatch::of(std::move(offers)));
    }
    Result<std::vector<ClaimedTask>> claim_batch(protocol::OfferBatch batch) {
        ClaimContext context{*client, state,       credentials, *kernel, broker, offer_context, history_path(),
                             pool,    clock,       max_tasks,   running};
        return run_on_strand(io, claim_task_batch(context, std::move(batch)));
    }

    fs::path history_path() const { return state_dir.path() / accepted_sessions_file_name; }

    std::optional<LocalApprovalEntry> entry_for(const std::string& task_id) {
        auto held = broker.lock();
        return (*held)->entry_for_task(*TaskId::create(task_id));
    }

    // The task ids posted to `path`, in arrival order; `field` is the record's member.
    std::vector<std::string> posted_ids(const char* path, const char* field) const {
        std::vector<std::string> ids;
        for (const auto& request : gw.requests_to(path)) ids.push_back(request.json[field]["task_id"].get<std::string>());
        return ids;
    }

    // Rejection codes posted, by task id.
    std::map<std::string, std::string> rejected_codes() const {
        std::map<std::string, std::string> codes;
        for (const auto& request : gw.requests_to(kRejected))
            codes[request.json["rejected"]["task_id"].get<std::string>()] =
                request.json["rejected"]["code"].get<std::string>();
        return codes;
    }

    asio::io_context io{2};
    FakeGateway gw;
    std::shared_ptr<HttpClient> client = *build_http_client(gw.client_options());
    testing::TestComponentRoot components;
    testing::TempDir state_dir{"quarvel-claiming"};
    quarvel::testing::ManualClock clock{1'700'000'000'000};
    EnrollmentState state;
    protocol::SessionCredentials credentials{"device-1", "session-1", "token-1"};
    OfferContext offer_context;
    std::optional<AgentKernel> kernel;
    SharedApprovalBroker broker;
    BlockingPool pool{1};
    std::uint32_t max_tasks = 64;
    std::set<TaskId> running;
};

Json sessions_in(const std::string& history_text) {
    auto parsed = Json::parse(history_text, nullptr, false);
    return parsed.is_object() && parsed.contains("sessions") ? parsed["sessions"] : Json();
}

TEST(ClaimTaskBatch, EmptyBatchPostsNothing) {
    Harness h;
    auto claimed = h.claim({});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(claimed->empty());
    EXPECT_TRUE(h.gw.requests().empty());
    EXPECT_FALSE(fs::exists(h.history_path()));
}

TEST(ClaimTaskBatch, RejectedOffersArePostedWithoutRecordingTheSession) {
    Harness h;
    auto claimed = h.claim({offer("nope-1", "no.such.tool"), offer("read-1", "fs.read", Json{{"path", "/etc"}}),
                            exec_offer("rm-1", "cd /tmp && rm -rf x"), offer("write-1", "fs.write", Json{{"path", "/tmp"}})});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(claimed->empty());
    EXPECT_EQ(h.gw.count(kAccepted), 0u);
    EXPECT_EQ(h.gw.count(kWait), 0u);
    EXPECT_FALSE(fs::exists(h.history_path()));
    EXPECT_EQ(h.rejected_codes(), (std::map<std::string, std::string>{{"nope-1", "unsupported_tool"},
                                                                       {"read-1", "capability_denied"},
                                                                       {"rm-1", "system_boundary_command_blocked"},
                                                                       {"write-1", "write_root_denied"}}));
    for (const auto& request : h.gw.requests_to(kRejected)) {
        if (request.json["rejected"]["task_id"] != "rm-1") continue;
        EXPECT_EQ(request.json, Json::parse(R"({"device_id":"device-1","session_id":"session-1","session_token":"token-1",
            "rejected":{"task_id":"rm-1","code":"system_boundary_command_blocked",
            "message":"command 'rm' is blocked by the local Quarvel system-boundary policy","retryable":false}})"));
    }
}

TEST(ClaimTaskBatch, EchoIsAcceptedAfterTheSessionIsRecorded) {
    Harness h;
    std::mutex mutex;
    std::vector<std::string> history_at_acceptance;
    h.gw.respond_with(kAccepted, [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        history_at_acceptance.push_back(testing::read_file(h.history_path()));
        return Answer(200, "{}");
    });

    auto claimed = h.claim({offer("echo-1", "agent.echo", Json{{"text", "hi"}})});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_EQ(task_ids(*claimed), std::vector<std::string>{"echo-1"});
    EXPECT_TRUE(claimed->front().is_builtin());
    EXPECT_EQ(claimed->front().offer().arguments, Json({{"text", "hi"}}));

    std::lock_guard lock(mutex);
    ASSERT_EQ(history_at_acceptance.size(), 1u);
    EXPECT_EQ(sessions_in(history_at_acceptance.front()), Json::array({"session-1"}));
    EXPECT_EQ(h.gw.requests_to(kAccepted).front().json,
              Json::parse(R"({"device_id":"device-1","session_id":"session-1","session_token":"token-1",
                              "accepted":{"task_id":"echo-1"}})"));
    EXPECT_EQ(h.gw.count(kRejected), 0u);
}

TEST(ClaimTaskBatch, AcceptancesRunTogetherAndAllEndBeforeAnyRejection) {
    using Steady = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds answer_delay{100};
    Harness h;
    // Slow acceptance answers: a rejection sent before they came back, or acceptances sent one
    // by one, would show.
    std::mutex mutex;
    std::vector<Steady::time_point> acceptances_received, rejections_received;
    h.gw.respond_with(kAccepted, [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        acceptances_received.push_back(Steady::now());
        return Answer(200, "{}").after(answer_delay);
    });
    h.gw.respond_with(kRejected, [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        rejections_received.push_back(Steady::now());
        return Answer(200, "{}");
    });

    auto claimed = h.claim({offer("echo-1", "agent.echo"), offer("nope-1", "no.such.tool"), exec_offer("exec-1", "ls -l"),
                            exec_offer("rm-1", "sudo rm -rf /"), offer("echo-2", "agent.echo")});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(task_ids(*claimed), (std::vector<std::string>{"echo-1", "exec-1", "echo-2"}));
    ASSERT_EQ(claimed->size(), 3u);
    EXPECT_NE((*claimed)[1].component(), nullptr);
    EXPECT_EQ(h.rejected_codes(), (std::map<std::string, std::string>{{"nope-1", "unsupported_tool"},
                                                                       {"rm-1", "system_boundary_command_blocked"}}));
    const auto posted = h.posted_ids(kAccepted, "accepted");
    EXPECT_EQ(std::multiset<std::string>(posted.begin(), posted.end()),
              (std::multiset<std::string>{"echo-1", "exec-1", "echo-2"}));

    std::lock_guard lock(mutex);
    ASSERT_EQ(acceptances_received.size(), 3u);
    ASSERT_EQ(rejections_received.size(), 2u);
    const auto last_answer = *std::max_element(acceptances_received.begin(), acceptances_received.end()) + answer_delay;
    for (const auto& received : rejections_received)
        EXPECT_GE(received, last_answer) << "a rejection was sent before every acceptance was answered";

    // Requests in flight together cannot share one HTTP/1.1 connection.
    std::set<std::size_t> acceptance_connections;
    for (const auto& request : h.gw.requests_to(kAccepted)) acceptance_connections.insert(request.connection);
    EXPECT_EQ(acceptance_connections.size(), 3u);
}

TEST(ClaimTaskBatch, RefusedAcceptanceDropsOnlyThatTask) {
    Harness h;
    CapturedEvents events;
    h.gw.respond_with(kAccepted, [](const RecordedRequest& request) {
        if (request.json["accepted"]["task_id"] == "echo-2") return Answer(409, "task already taken");
        return Answer(200, "{}");
    });

    auto claimed = h.claim({offer("echo-1", "agent.echo"), offer("echo-2", "agent.echo"), offer("echo-3", "agent.echo")});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(task_ids(*claimed), (std::vector<std::string>{"echo-1", "echo-3"}));
    EXPECT_EQ(events.err_lines("Agent task acceptance"),
              std::vector<std::string>{
                  "Agent task acceptance failed: Gateway rejected task update (409 Conflict): task already taken"});
    EXPECT_EQ(h.gw.count(kRejected), 0u);
}

TEST(ClaimTaskBatch, UnreachableGatewayIsLoggedPerPostAndDoesNotFailTheBatch) {
    Harness h;
    CapturedEvents events;
    h.state.gateway = "http://127.0.0.1:" + std::to_string(testing::refused_port());

    auto claimed = h.claim({offer("echo-1", "agent.echo"), offer("nope-1", "no.such.tool")});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(claimed->empty());
    EXPECT_EQ(events.err_lines("Agent task"),
              (std::vector<std::string>{"Agent task acceptance failed: send task update: transport_kind=connect",
                                        "Agent task rejection update failed: send task update: transport_kind=connect"}));
}

TEST(ClaimTaskBatch, HeldOfferWaitsUntilTheUserDecides) {
    Harness h(SecurityMode::Guarded);
    CapturedEvents events;
    const auto exec = exec_offer("exec-1", "ls -l");

    auto first = h.claim({exec});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->empty());
    ASSERT_EQ(h.gw.count(kWait), 1u);
    auto wait = h.gw.requests_to(kWait).front().json;
    const auto now = h.clock.now_millis();
    EXPECT_EQ(wait, (Json{{"device_id", "device-1"},
                          {"session_id", "session-1"},
                          {"session_token", "token-1"},
                          {"approval",
                           {{"approval_id", "approval:1"},
                            {"task_id", "exec-1"},
                            {"capability", "process.execute"},
                            {"reason", "component:process requires local approval for process.execute"},
                            {"created_at_ms", now},
                            {"expires_at_ms", now + kApprovalLifetimeMs}}}}));
    EXPECT_EQ(events.err_lines(kApprovalLine),
              std::vector<std::string>{
                  "AGENT_LOCAL_APPROVAL_REQUIRED approval_id=approval:1 task_id=exec-1 url=http://127.0.0.1:28789/approvals"});
    auto entry = h.entry_for("exec-1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->approval.approval_id.str(), "approval:1");
    EXPECT_FALSE(entry->decision.has_value());
    // The broker keeps what the page is to show: the tool and its arguments, which no event
    // line carries (they may hold secrets).
    ASSERT_TRUE(entry->action.has_value());
    EXPECT_EQ(entry->action->tool, "process.exec");
    EXPECT_TRUE(json::strict_equal(entry->action->arguments, exec.arguments));
    EXPECT_EQ(events.err().find("ls -l"), std::string::npos);
    EXPECT_EQ(events.out().find("ls -l"), std::string::npos);
    EXPECT_EQ(h.gw.count(kAccepted) + h.gw.count(kRejected), 0u);
    EXPECT_FALSE(fs::exists(h.history_path()));

    // Offered again while nobody has decided: skipped without any request.
    h.gw.clear_log();
    auto again = h.claim({exec});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(h.gw.requests().empty());
    EXPECT_EQ(events.err_lines(kApprovalLine).size(), 1u);

    {
        auto held = h.broker.lock();
        EXPECT_TRUE((*held)->set_decision("approval:1", ApprovalDecision::AllowOnce));
    }
    auto decided = h.claim({exec});
    ASSERT_TRUE(decided.ok()) << decided.error();
    EXPECT_EQ(task_ids(*decided), std::vector<std::string>{"exec-1"});
    EXPECT_NE(decided->front().component(), nullptr);
    EXPECT_EQ(h.posted_ids(kAccepted, "accepted"), std::vector<std::string>{"exec-1"});
    EXPECT_FALSE(h.entry_for("exec-1").has_value());
}

// "accepted", "rejected:<code>", "error:<text>" or "skipped" (nothing posted).
std::string outcome(const Result<std::vector<ClaimedTask>>& claimed, const Harness& h) {
    if (!claimed) return "error:" + claimed.error();
    if (!claimed->empty()) return "accepted";
    auto rejected = h.gw.requests_to(kRejected);
    if (!rejected.empty()) return "rejected:" + rejected.back().json["rejected"]["code"].get<std::string>();
    return h.gw.requests().empty() ? "skipped" : "unexpected requests";
}

TEST(ClaimTaskBatch, RecordedDecisionOrLapseDecidesTheReturningOffer) {
    struct Case {
        std::string name;
        std::optional<ApprovalDecision> decision;
        std::uint64_t later_ms;  // how long after the approval opened the offer returns
        std::string outcome;
    };
    const std::uint64_t life = kApprovalLifetimeMs;
    const std::vector<Case> cases{
        {"allowed once", ApprovalDecision::AllowOnce, 1000, "accepted"},
        {"denied", ApprovalDecision::Deny, 1000, "rejected:approval_denied"},
        {"open, just before expiry", std::nullopt, life - 1, "skipped"},
        {"lapsed unanswered at expiry", std::nullopt, life, "rejected:approval_expired"},
        {"lapsed unanswered", std::nullopt, life + 1, "rejected:approval_expired"},
        {"allowed after the lapse", ApprovalDecision::AllowOnce, life + 1, "rejected:approval_expired"},
        {"scope for a request without one", ApprovalDecision::AllowScope, 1000,
         "error:component authorization failed: this request has no safely reusable scope; use allow_once or deny"},
    };
    Harness h(SecurityMode::Guarded);
    CapturedEvents events;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exec = exec_offer("exec-" + std::to_string(++n), "ls -l");
        h.gw.clear_log();
        auto opened = h.claim({exec});
        EXPECT_TRUE(opened.ok());
        EXPECT_EQ(h.gw.count(kWait), 1u);
        auto entry = h.entry_for(exec.task_id.str());
        if (!entry) {
            ADD_FAILURE() << "no approval was registered";
            continue;
        }
        if (c.decision) {
            auto held = h.broker.lock();
            (*held)->set_decision(entry->approval.approval_id.str(), *c.decision);
        }
        h.clock.advance(Millis(c.later_ms));
        h.gw.clear_log();

        auto returned = h.claim({exec});
        EXPECT_EQ(outcome(returned, h), c.outcome);
        // Every consumed entry leaves the broker; an open one stays for the next offer.
        EXPECT_EQ(h.entry_for(exec.task_id.str()).has_value(), c.outcome == "skipped");
    }
}

TEST(ClaimTaskBatch, FailedBatchPostsNoVerdicts) {
    struct Case {
        std::string name;
        std::function<void(Harness&)> setup;
        std::vector<TaskOffer> offers;
        std::string error;         // the whole text, or its start when `prefix`
        bool prefix = false;
        std::size_t wait_posts = 0;
    };
    const std::vector<Case> cases{
        {"invalid device id", [](Harness& h) { h.state.device_id = ""; }, {offer("echo-1", "agent.echo")},
         "invalid device id in Agent state"},
        {"poisoned broker", [](Harness& h) { poison(h.broker); }, {offer("echo-1", "agent.echo")},
         "local approval state is poisoned"},
        {"decision for an approval the kernel does not know",
         [](Harness& h) {
             const auto now = h.clock.now_millis();
             protocol::ApprovalRequested ghost{*ApprovalId::create("approval:77"), *TaskId::create("ghost-1"),
                                               *Capability::create("agent.echo"), std::nullopt, "reason", now,
                                               now + 60000};
             auto held = h.broker.lock();
             (*held)->register_approval(ghost);
             (*held)->set_decision("approval:77", ApprovalDecision::AllowOnce);
         },
         {offer("echo-1", "agent.echo"), offer("ghost-1", "agent.echo"), offer("nope-1", "no.such.tool")},
         "approval was not found"},
        {"unreadable component manifest",
         [](Harness& h) {
             fs::create_directories(h.components.root() / "broken");
             testing::write_file(h.components.root() / "broken" / "component.json", "{");
         },
         {offer("echo-1", "agent.echo")}, "parse component manifest ", true},
        {"approval wait refused",
         [](Harness& h) {
             h.use_mode(SecurityMode::Guarded);
             h.gw.respond(kWait, Answer(503, "busy"));
         },
         {offer("echo-1", "agent.echo"), exec_offer("exec-1", "ls"), offer("nope-1", "no.such.tool")},
         "Gateway rejected task update (503 Service Unavailable): busy", false, 1},
        {"session history unusable",
         [](Harness& h) { testing::write_file(h.history_path(), "not json"); },
         {offer("echo-1", "agent.echo"), offer("nope-1", "no.such.tool")}, "decode Agent session history: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        CapturedEvents events;
        c.setup(h);
        const auto history_before = testing::read_file(h.history_path());

        auto claimed = h.claim(c.offers);
        if (claimed.ok()) {
            ADD_FAILURE() << "the batch succeeded";
            continue;
        }
        if (c.prefix)
            EXPECT_EQ(claimed.error().rfind(c.error, 0), 0u) << claimed.error();
        else
            EXPECT_EQ(claimed.error(), c.error);
        EXPECT_EQ(h.gw.count(kAccepted), 0u);
        EXPECT_EQ(h.gw.count(kRejected), 0u);
        EXPECT_EQ(h.gw.count(kWait), c.wait_posts);
        EXPECT_EQ(testing::read_file(h.history_path()), history_before);
        EXPECT_TRUE(events.err_lines(kApprovalLine).empty());
    }
}

TEST(ClaimTaskBatch, ApprovalEntryOfAFailedResolveIsRemoved) {
    Harness h;
    const auto now = h.clock.now_millis();
    protocol::ApprovalRequested ghost{*ApprovalId::create("approval:77"), *TaskId::create("ghost-1"),
                                      *Capability::create("agent.echo"), std::nullopt, "reason", now, now + 60000};
    {
        auto held = h.broker.lock();
        (*held)->register_approval(ghost);
        (*held)->set_decision("approval:77", ApprovalDecision::AllowOnce);
    }
    auto failed = h.claim({offer("ghost-1", "agent.echo")});
    EXPECT_FALSE(failed.ok());
    // The next offer of that task starts afresh instead of failing every batch.
    EXPECT_FALSE(h.entry_for("ghost-1").has_value());
    auto retried = h.claim({offer("ghost-1", "agent.echo")});
    ASSERT_TRUE(retried.ok()) << retried.error();
    EXPECT_EQ(task_ids(*retried), std::vector<std::string>{"ghost-1"});
}

TEST(ClaimTaskBatch, OffersPastTheLimitRepeatsAndRunningTasksAreLeftUntouched) {
    struct Case {
        std::string name;
        std::uint32_t max_tasks;
        std::set<std::string> running;
        std::vector<TaskOffer> offers;
        std::vector<std::string> accepted;
        std::size_t rejection_posts;
        std::string ignored_line;  // empty: none
    };
    const auto echo = [](const char* id) { return offer(id, "agent.echo"); };
    const std::vector<Case> cases{
        {"more offers than asked for", 2, {}, {echo("e1"), echo("e2"), echo("e3"), echo("e4")}, {"e1", "e2"}, 0,
         "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=2 repeated=0 running=0"},
        {"a task id twice in the batch", 64, {}, {echo("e1"), echo("e2"), echo("e1")}, {"e1", "e2"}, 0,
         "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=0 repeated=1 running=0"},
        {"a rejected task id twice", 64, {}, {offer("n1", "no.such.tool"), offer("n1", "no.such.tool")}, {}, 1,
         "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=0 repeated=1 running=0"},
        {"a task still running here", 64, {"e1"}, {echo("e1"), echo("e2")}, {"e2"}, 0,
         "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=0 repeated=0 running=1"},
        {"repeats count toward the limit", 2, {}, {echo("e1"), echo("e1"), echo("e2")}, {"e1"}, 0,
         "AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=1 repeated=1 running=0"},
        {"nothing to leave", 2, {"other"}, {echo("e1"), echo("e2")}, {"e1", "e2"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        CapturedEvents events;
        h.max_tasks = c.max_tasks;
        for (const auto& id : c.running) h.running.insert(*TaskId::create(id));

        auto claimed = h.claim(c.offers);
        if (!claimed) {
            ADD_FAILURE() << claimed.error();
            continue;
        }
        EXPECT_EQ(task_ids(*claimed), c.accepted);
        const auto posted = h.posted_ids(kAccepted, "accepted");
        EXPECT_EQ(std::multiset<std::string>(posted.begin(), posted.end()),
                  std::multiset<std::string>(c.accepted.begin(), c.accepted.end()));
        EXPECT_EQ(h.gw.count(kRejected), c.rejection_posts);
        EXPECT_EQ(events.err_lines("AGENT_TASK_OFFERS_IGNORED"),
                  c.ignored_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ignored_line});
    }
}

TEST(RunningTaskIds, AreTheTasksOfEveryUnfinishedSession) {
    auto checkpoint = [](const char* id) {
        return protocol::TaskCheckpoint{*TaskId::create(id), *IdempotencyKey::create("k"), std::nullopt, false};
    };
    std::map<std::string, std::vector<protocol::TaskCheckpoint>> unfinished{
        {"session-1", {checkpoint("t1"), checkpoint("t2")}}, {"session-2", {checkpoint("t3")}}};
    std::set<std::string> ids;
    for (const auto& id : running_task_ids(unfinished)) ids.insert(id.str());
    EXPECT_EQ(ids, (std::set<std::string>{"t1", "t2", "t3"}));
}

TEST(ClaimTaskBatch, AnOfferThatCannotBeReadIsRejectedAloneAndTheOthersGoOn) {
    Harness h;
    CapturedEvents events;
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto batch = protocol::parse_offer_batch(
        R"([{"task_id":"deep-1","tool":"agent.echo","arguments":)" + deep + R"(,"idempotency_key":"k"},)"
        R"({"tool":"agent.echo"},)"
        R"({"task_id":"echo-2","tool":"agent.echo","arguments":{},"idempotency_key":"k2"},)"
        R"({"task_id":"echo-2","tool":"agent.echo","arguments":)" + deep + R"(,"idempotency_key":"k2"}])",
        64);
    ASSERT_TRUE(batch.ok()) << batch.error();

    auto claimed = h.claim_batch(std::move(*batch));
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(task_ids(*claimed), std::vector<std::string>{"echo-2"});
    EXPECT_EQ(h.posted_ids(kAccepted, "accepted"), std::vector<std::string>{"echo-2"});
    auto rejections = h.gw.requests_to(kRejected);
    ASSERT_EQ(rejections.size(), 1u);
    const auto& rejected = rejections.front().json["rejected"];
    EXPECT_EQ(rejected["task_id"], "deep-1");
    EXPECT_EQ(rejected["code"], "invalid_task_offer");
    EXPECT_EQ(rejected["retryable"], false);
    EXPECT_FALSE(rejected.contains("retry_after_ms"));
    EXPECT_EQ(rejected["message"].get<std::string>().rfind("task offer could not be read: recursion limit exceeded", 0),
              0u)
        << rejected["message"];

    // Without a task id nothing can be posted for it: it is only told.
    const auto unreadable = events.err_lines("AGENT_TASK_OFFER_UNREADABLE");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable.front().rfind("AGENT_TASK_OFFER_UNREADABLE index=1 error=missing field `task_id`", 0), 0u)
        << unreadable.front();
    // The unreadable repeat of echo-2 is a repeat like any other: nothing is posted for it.
    EXPECT_EQ(events.err_lines("AGENT_TASK_OFFERS_IGNORED"),
              std::vector<std::string>{"AGENT_TASK_OFFERS_IGNORED beyond_max_tasks=0 repeated=1 running=0"});
}

TEST(ClaimTaskBatch, ARecordedDecisionSurvivesAFailedBatch) {
    struct Case {
        std::string name;
        ApprovalDecision decision;
        std::function<void(Harness&)> break_batch;  // makes the next batch fail
        std::function<void(Harness&)> mend;
        std::vector<TaskOffer> failing_batch;  // holds exec-1 beside what fails
        std::string outcome;                   // of exec-1 offered again once mended
    };
    const auto ghost = [](Harness& h) {
        const auto now = h.clock.now_millis();
        protocol::ApprovalRequested approval{*ApprovalId::create("approval:77"), *TaskId::create("ghost-1"),
                                             *Capability::create("agent.echo"), std::nullopt, "reason", now,
                                             now + 60000};
        auto held = h.broker.lock();
        (*held)->register_approval(approval);
        (*held)->set_decision("approval:77", ApprovalDecision::AllowOnce);
    };
    const auto refuse_wait = [](Harness& h) { h.gw.respond(kWait, Answer(503, "busy")); };
    const auto answer_wait = [](Harness& h) { h.gw.respond(kWait, Answer(200, "{}")); };
    const auto spoil_history = [](Harness& h) { testing::write_file(h.history_path(), "not json"); };
    const auto clear_history = [](Harness& h) { fs::remove(h.history_path()); };
    const auto nothing = [](Harness&) {};
    const std::vector<Case> cases{
        {"allowed, then a later offer's wait is refused", ApprovalDecision::AllowOnce, refuse_wait, answer_wait,
         {exec_offer("exec-1", "ls"), exec_offer("exec-2", "ls")}, "accepted"},
        {"denied, then a later offer's wait is refused", ApprovalDecision::Deny, refuse_wait, answer_wait,
         {exec_offer("exec-1", "ls"), exec_offer("exec-2", "ls")}, "rejected:approval_denied"},
        {"allowed, then the session cannot be recorded", ApprovalDecision::AllowOnce, spoil_history, clear_history,
         {exec_offer("exec-1", "ls")}, "accepted"},
        {"allowed, then a later decision cannot be resolved", ApprovalDecision::AllowOnce, ghost, nothing,
         {exec_offer("exec-1", "ls"), offer("ghost-1", "agent.echo")}, "accepted"},
        {"denied, then a later decision cannot be resolved", ApprovalDecision::Deny, ghost, nothing,
         {exec_offer("exec-1", "ls"), offer("ghost-1", "agent.echo")}, "rejected:approval_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(SecurityMode::Guarded);
        CapturedEvents events;
        auto opened = h.claim({exec_offer("exec-1", "ls")});
        EXPECT_TRUE(opened.ok());
        {
            auto held = h.broker.lock();
            EXPECT_TRUE((*held)->set_decision("approval:1", c.decision));
        }
        c.break_batch(h);
        h.gw.clear_log();
        auto failed = h.claim(c.failing_batch);
        EXPECT_FALSE(failed.ok());
        EXPECT_EQ(h.gw.count(kAccepted) + h.gw.count(kRejected), 0u);
        auto kept = h.entry_for("exec-1");
        EXPECT_TRUE(kept && kept->decision == c.decision);

        c.mend(h);
        h.gw.clear_log();
        auto returned = h.claim({exec_offer("exec-1", "ls")});
        EXPECT_EQ(outcome(returned, h), c.outcome);
        EXPECT_EQ(h.gw.count(kWait), 0u) << "the user was asked again";
        EXPECT_FALSE(h.entry_for("exec-1").has_value());
    }
}

TEST(ClaimTaskBatch, TrailingSlashesOfTheOriginGiveTheSameUrls) {
    Harness h;
    const std::string origin = h.gw.origin();
    for (const auto& configured : {origin, origin + "/", origin + "///"}) {
        SCOPED_TRACE(configured);
        h.state.gateway = configured;
        h.gw.clear_log();
        auto claimed = h.claim({offer("echo-1", "agent.echo"), offer("nope-1", "no.such.tool")});
        EXPECT_TRUE(claimed.ok());
        std::vector<std::string> paths;
        for (const auto& request : h.gw.requests()) paths.push_back(request.path);
        EXPECT_EQ(paths, (std::vector<std::string>{kAccepted, kRejected}));
    }
}

TEST(PostTaskUpdate, SuccessIsAny2xxAndFailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::optional<Answer> answer;  // none: nothing listens at the origin
        std::string error;             // empty: success
    };
    const std::vector<Case> cases{
        {"200", Answer(200, "ignored"), ""},
        {"299", Answer(299), ""},
        {"409 with a body", Answer(409, "already accepted"), "Gateway rejected task update (409 Conflict): already accepted"},
        {"300", Answer(300, "x"), "Gateway rejected task update (300 Multiple Choices): x"},
        {"status without a phrase, empty body", Answer(599), "Gateway rejected task update (599 <unknown status code>): "},
        // Only the status decides; a body that cannot be read whole reads as empty.
        {"200 with a cut body", Answer::cut(200), ""},
        {"409 with a cut body", Answer::cut(409, "already"), "Gateway rejected task update (409 Conflict): "},
        {"body not UTF-8", Answer(500, std::string("a\xff" "b")),
         "Gateway rejected task update (500 Internal Server Error): a\xEF\xBF\xBD" "b"},
        {"connection refused", std::nullopt, "send task update: transport_kind=connect"},
    };
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string origin = h.gw.origin();
        if (c.answer)
            h.gw.respond(kRejected, *c.answer);
        else
            origin = "http://127.0.0.1:" + std::to_string(testing::refused_port());
        h.gw.clear_log();
        protocol::TaskRejected rejection{*TaskId::create("task-1"), "capability_denied", "no", false, std::nullopt};

        const EnrollmentState state{"device-1", "credential-1", origin, "3.1.37"};

        auto posted = run_on_strand(h.io, post_task_rejected(*h.client, state, h.credentials, rejection));
        EXPECT_EQ(posted.ok() ? std::string() : posted.error(), c.error);
        if (c.answer) {
            auto requests = h.gw.requests_to(kRejected);
            EXPECT_EQ(requests.size(), 1u);
            if (!requests.empty()) {
                EXPECT_EQ(requests.front().json,
                          Json::parse(R"({"device_id":"device-1","session_id":"session-1","session_token":"token-1",
                              "rejected":{"task_id":"task-1","code":"capability_denied","message":"no","retryable":false}})"));
            }
        }
    }
}

}  // namespace
}  // namespace quarvel::agent
