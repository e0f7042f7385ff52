// The server over real HTTP: routes, the Host check, decoding failures and their order,
// request limits, idle connections, and the task's stdout and stderr lines.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "console/console_server.hpp"
#include "console/page_security.hpp"
#include "console_harness.hpp"
#include "quarvel/testing/captured_events.hpp"
#include "quarvel/testing/run_async.hpp"

namespace quarvel::agent {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleUnderTest;
using testing::Reply;

// Sends raw HTTP requests to a running console and checks the status, headers and body of the
// answers. Each test builds its state here, with one guarded session published and an empty
// approval broker, and hands it to a ConsoleUnderTest that shares it, so a test can change
// sessions or read the token count while the server runs. Together the cases fix the order in
// which a request is judged: size, then route, then query or form decoding, then Host. The last
// tests cover connection limits and the serving task's output.
std::shared_ptr<LocalOAuthState> guarded_state() {
    auto state = std::make_shared<LocalOAuthState>();
    state->device_id = "dev-1";
    state->host_name = "box-7";
    state->gateway_origin = "http://127.0.0.1:1";
    state->sessions = std::make_shared<SessionStore>();
    state->sessions->publish(testing::session("s-1"));
    state->broker = std::make_shared<SharedApprovalBroker>();
    return state;
}

class ConsoleServer : public ::testing::Test {
protected:
    // Declared before the console and created anew for each test, so tokens and approvals do not
    // carry over. The console is destroyed first and joins its serving threads before the fixture
    // lets go of the state.
    std::shared_ptr<LocalOAuthState> state = guarded_state();
    std::unique_ptr<ConsoleUnderTest> console;
    void SetUp() override { console = std::make_unique<ConsoleUnderTest>(state); }
};

TEST_F(ConsoleServer, RoutesAnswerUnknownPathsAndWrongMethodsPlainly) {
    struct Case {
        const char* name;
        std::string raw;
        unsigned status;
    };
    // The two 204 cases have no Host or a foreign one, so these browser probes are answered
    // without the Host check. A known path with the wrong method gives 405, an unknown path 404,
    // and a trailing slash makes a path unknown.
    const std::vector<Case> cases = {
        {"favicon, no Host", "GET /favicon.ico HTTP/1.1\r\n\r\n", 204},
        {"devtools probe, foreign Host",
         "GET /.well-known/appspecific/com.chrome.devtools.json HTTP/1.1\r\nHost: evil.example\r\n\r\n", 204},
        {"unknown path", "GET /admin HTTP/1.1\r\nHost: 127.0.0.1:28789\r\n\r\n", 404},
        {"path match is exact", "GET /approvals/ HTTP/1.1\r\nHost: 127.0.0.1:28789\r\n\r\n", 404},
        {"POST to the page", "POST /approvals HTTP/1.1\r\nHost: 127.0.0.1:28789\r\nContent-Length: 0\r\n\r\n", 405},
        {"GET of the resolve route", "GET /approvals/resolve HTTP/1.1\r\nHost: 127.0.0.1:28789\r\n\r\n", 405},
        {"DELETE of the OAuth route", "DELETE /oauth/approve HTTP/1.1\r\nHost: 127.0.0.1:28789\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = console->exchange(c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, "");
        // Pages and error pages carry no-store. Its absence shows that these answers do not come
        // from the page builders.
        EXPECT_EQ(reply.header("cache-control"), std::nullopt);
    }
}

TEST_F(ConsoleServer, HostMustBeOneOfTheTwoLoopbackValuesByteForByte) {
    struct Case {
        const char* name;
        std::string host_lines;  // raw header lines
        bool passes;
    };
    // The accepted values name port 28789 whatever port is bound. The harness listens on a port
    // the system picks, so a Host naming the real port is refused while the fixed one passes. Two
    // identical lines are refused even though either alone would pass.
    const std::vector<Case> cases = {
        {"address", "Host: 127.0.0.1:28789\r\n", true},
        {"name", "Host: localhost:28789\r\n", true},
        {"upper case", "Host: LOCALHOST:28789\r\n", false},
        {"no port", "Host: 127.0.0.1\r\n", false},
        {"other port", "Host: 127.0.0.1:28790\r\n", false},
        {"the port actually bound", "Host: 127.0.0.1:" + std::to_string(console->port()) + "\r\n", false},
        {"trailing dot", "Host: localhost.:28789\r\n", false},
        {"missing", "", false},
        {"non-ASCII", "Host: 127.0.0.1:28789\xc2\xa0\r\n", false},
        {"twice", "Host: 127.0.0.1:28789\r\nHost: 127.0.0.1:28789\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both guarded pages apply the same rule but word the refusal differently, so each host is
        // tried on each of them.
        for (auto [target, message] : {std::pair{"/approvals", "本机审批请求来源无效。"},
                                       std::pair{"/oauth/approve?request_id=oar_1", "本机授权请求来源无效。"}}) {
            SCOPED_TRACE(target);
            auto reply = console->exchange(std::string("GET ") + target + " HTTP/1.1\r\n" + c.host_lines + "\r\n");
            if (c.passes) {
                EXPECT_EQ(reply.status, 200u);
            } else {
                EXPECT_EQ(reply.status, 403u) << reply.body;
                EXPECT_NE(reply.body.find(message), std::string::npos);
                EXPECT_EQ(reply.header("cache-control"), "no-store");
            }
        }
    }
    // Ten hosts are tried on two pages, and two hosts pass. The approvals page issues no
    // confirmation token, so the two tokens come from the OAuth page, and the eight refused hosts
    // left none behind.
    EXPECT_EQ(state->confirmation_tokens->size(), 2u);  // only the two passing page views
}

TEST_F(ConsoleServer, UnreadableQueriesAndFormsAreRefusedBeforeTheHostCheck) {
    struct Case {
        const char* name;
        std::string raw;
        unsigned status;
        std::string body_prefix;
    };
    // Every request built here has a foreign Host. If the Host check ran first, the answer would
    // be a 403 page instead of the decoding error. Content-Length is taken from the body, so the
    // server reads exactly what is sent.
    const auto post = [](std::string target, std::string type, std::string body) {
        return "POST " + target + " HTTP/1.1\r\nHost: evil.example\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string form = "application/x-www-form-urlencoded";
    // A bad query gives 400, a body of another type 415, and a form with a field missing 422. The
    // first missing field in the route's own order is named: "approval_id=a&csrf=x" lacks both
    // decision and task_id, and the answer names decision.
    const std::vector<Case> cases = {
        {"landing without query", "GET /oauth/approve HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400,
         "Failed to deserialize query string: missing field `request_id`"},
        {"landing with a repeated id",
         "GET /oauth/approve?request_id=oar_1&request_id=oar_2 HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400,
         "Failed to deserialize query string: duplicate field `request_id`"},
        {"landing with a broken escape", "GET /oauth/approve?request_id=%G1 HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         400, "Failed to deserialize query string"},
        {"confirm as text", post("/oauth/approve", "text/plain", "request_id=oar_1&csrf=x"), 415, "Form requests"},
        {"confirm without csrf", post("/oauth/approve", form, "request_id=oar_1"), 422,
         "Failed to deserialize form body: missing field `csrf`"},
        {"decision without a decision", post("/approvals/resolve", form, "approval_id=a&csrf=x"), 422,
         "Failed to deserialize form body: missing field `decision`"},
        {"decision without the task it was shown for",
         post("/approvals/resolve", form, "approval_id=a&decision=deny&csrf=x"), 422,
         "Failed to deserialize form body: missing field `task_id`"},
        {"decision as JSON", post("/approvals/resolve", "application/json", "{}"), 415, "Form requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = console->exchange(c.raw);
        EXPECT_EQ(reply.status, c.status);
        // Just the start is compared, so the wording after it, such as the detail of a broken
        // escape, may change.
        EXPECT_TRUE(reply.body.starts_with(c.body_prefix)) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("cache-control"), std::nullopt);
    }
    // A form content type with parameters is still a form.
    auto reply = console->post_form("/approvals/resolve", "approval_id=a&task_id=t&decision=deny&csrf=x",
                                    "evil.example", "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
    // 403 rather than 415 or 422 shows that the type was matched without regard to case or
    // parameters and that all four fields were decoded. The foreign Host is then what stops the
    // request.
    EXPECT_EQ(reply.status, 403u);
}

TEST_F(ConsoleServer, OversizedRequestsAreRefusedWithoutReadingThem) {
    const std::string host = "Host: 127.0.0.1:28789\r\n";
    auto long_header = console->exchange("GET /approvals HTTP/1.1\r\n" + host + "X-Pad: " + std::string(9000, 'a') +
                                         "\r\n\r\n");
    EXPECT_EQ(long_header.status, 431u);
    // The target is 5030 characters long. It gets 414 and not 431, so it fits the header limit
    // that the 9000-byte padding exceeds, and it is refused before the request id rule could
    // answer 400.
    auto long_target = console->get("/oauth/approve?request_id=oar_" + std::string(5000, 'a'));
    EXPECT_EQ(long_target.status, 414u);
    // Announced as 1 MB; refused from the header alone, without the body ever being sent.
    auto big_body = console->exchange("POST /approvals/resolve HTTP/1.1\r\n" + host +
                                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_EQ(big_body.status, 413u);
    // Bytes that do not parse as a request still get an HTTP answer, not a silent close.
    auto garbage = console->exchange("\x16\x03\x01 not http\r\n\r\n");
    EXPECT_EQ(garbage.status, 400u);
    // The server goes on serving.
    EXPECT_EQ(console->get("/favicon.ico").status, 204u);
}

TEST_F(ConsoleServer, EveryAnswerRefusesToBeFramed) {
    const std::string host = "Host: 127.0.0.1:28789\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const auto post = [&](std::string target, std::string body, std::string type_line) {
        return "POST " + target + " HTTP/1.1\r\n" + host + type_line + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string raw;
        unsigned status;
        // The default fits every answer except the confirmation page, which has a full policy with
        // frame-ancestors already in it.
        std::string policy = "frame-ancestors 'none'";
    };
    const std::vector<Case> cases = {
        {"approvals page", "GET /approvals HTTP/1.1\r\n" + host + "\r\n", 200},
        {"decision redirect",
         post("/approvals/resolve", "approval_id=approval:1&task_id=task-1&decision=deny&csrf=" + state->approvals_form_token,
              form),
         303},
        {"confirmation page, its own policy merged",
         "GET /oauth/approve?request_id=oar_1 HTTP/1.1\r\n" + host + "\r\n", 200,
         local_oauth_content_security_policy()},
        {"error page", "GET /approvals HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"unknown path", "GET /admin HTTP/1.1\r\n" + host + "\r\n", 404},
        {"wrong method", "POST /approvals HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", 204},
        {"unreadable query", "GET /oauth/approve HTTP/1.1\r\n" + host + "\r\n", 400},
        {"form of another type", post("/approvals/resolve", "{}", "Content-Type: application/json\r\n"), 415},
        {"unreadable form", post("/approvals/resolve", "approval_id=a", form), 422},
        {"oversized header", "GET /approvals HTTP/1.1\r\n" + host + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
         431},
    };
    (*state->broker->lock())
        ->register_approval({*ApprovalId::create("approval:1"), *TaskId::create("task-1"), *Capability::create("fs.write"),
                             std::nullopt, "write", 0, std::numeric_limits<std::uint64_t>::max()});
    // Reply::header returns the first match and would hide a repeated header, so the names are
    // counted here. Just the received name is lowered, which means the name passed in must be
    // lower case.
    const auto count = [](const Reply& reply, std::string_view name) {
        return std::count_if(reply.headers.begin(), reply.headers.end(), [name](const auto& header) {
            // The four-iterator form of std::equal also compares lengths. The cast is needed
            // because std::tolower is undefined for negative char values.
            return std::equal(header.first.begin(), header.first.end(), name.begin(), name.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        });
    };
    const auto check = [&](const Reply& reply, unsigned status, const std::string& policy) {
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.header("x-frame-options"), "DENY");
        EXPECT_EQ(reply.header("content-security-policy"), policy);
        // Browsers enforce each policy header they receive, so a second one would tighten the
        // page's own policy instead of replacing it.
        EXPECT_EQ(count(reply, "content-security-policy"), 1);  // one policy, not a second header
        EXPECT_EQ(count(reply, "x-frame-options"), 1);
    };
    // The redirect case decides approval:1 of task-1, so that approval has to be in the broker
    // before the loop starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(console->exchange(c.raw), c.status, c.policy);
    }
    // The pages that answer as if they did not exist, outside the guarded mode.
    state->sessions->publish(testing::session("s-1", "trusted"));
    SCOPED_TRACE("approvals page outside the guarded mode");
    // The same request got 200 in the first case. The mode is therefore read from the published
    // session for each request and not kept from startup.
    check(console->get("/approvals"), 404, "frame-ancestors 'none'");
}

TEST(ConsoleServerLimits, IdleClientsAreDroppedAndNeverHoldTheServer) {
    auto state = guarded_state();
    // Both limits are set before the console is built, so the server starts with them. The short
    // time limit keeps the wait for a free slot near 200 ms.
    state->timing.console_request_limit = 200ms;
    state->limits.max_connections = 2;
    ConsoleUnderTest console(state);
    // Two clients take both connection slots and never send a byte.
    boost::asio::io_context io;
    using tcp = boost::asio::ip::tcp;
    const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), console.port());
    // These sockets use blocking calls only, so this io_context never has to run.
    tcp::socket first(io), second(io);
    first.connect(at);
    second.connect(at);
    // A third client is served once the idle ones have been dropped.
    EXPECT_EQ(console.get("/favicon.ico").status, 204u);
    char byte;
    boost::system::error_code error;
    first.read_some(boost::asio::buffer(&byte, 1), error);
    // End of file means the server closed the connection in an orderly way. The read blocks until
    // that happens, so a server that kept idle clients would make the test hang here instead of
    // failing.
    EXPECT_EQ(error, boost::asio::error::eof);
    second.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
}

TEST(ConsoleServerLimits, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto state = guarded_state();
    ConsoleUnderTest console(state);
    // All three requests go out in one piece. The first has no Connection header and keeps the
    // connection open, as is the default in HTTP/1.1. The second asks to close, so the third is
    // left unanswered although it was sent with the others.
    auto replies = console.exchange_many(
        "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:28789\r\n\r\n"
        "GET /approvals HTTP/1.1\r\nHost: 127.0.0.1:28789\r\nConnection: close\r\n\r\n"
        "GET /favicon.ico HTTP/1.1\r\n\r\n",
        3);
    EXPECT_EQ(replies[0].status, 204u);
    EXPECT_EQ(replies[1].status, 200u);
    EXPECT_EQ(replies[1].header("connection"), "close");
    EXPECT_TRUE(replies[2].closed);  // nothing after a request that asked to close
}

TEST(ConsoleServerTask, ReadyLineOnBindAndStoppedLineOnFailure) {
    quarvel::testing::CapturedEvents events;
    auto state = guarded_state();
    {
        // A port that is taken: the task reports and ends; the process goes on.
        ConsoleUnderTest holder(state);
        // The holder was bound to port 0, so its real port has to be asked for. The holder stays
        // alive to the end of this block, which keeps the port taken during the second bind.
        const std::string taken = "127.0.0.1:" + std::to_string(holder.port());
        // run_async comes back because the task ends on its own after a failed bind.
        quarvel::testing::run_async(serve_local_oauth(taken, std::shared_ptr<const LocalOAuthState>(state)));
        auto lines = events.err_lines("Agent local OAuth helper stopped: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Agent local OAuth helper stopped: bind local OAuth helper " + taken +
                                ": Address already in use");
    }
    quarvel::testing::run_async(serve_local_oauth("no-port-here", std::shared_ptr<const LocalOAuthState>(state)));
    // Matching on the bind text leaves out the line from the taken port. The reason after it is
    // not compared.
    EXPECT_EQ(events.err_lines("Agent local OAuth helper stopped: bind local OAuth helper no-port-here: ").size(), 1u);
    // Neither failed bind printed the ready line, so a reader of stdout can take that line as
    // proof that the bind succeeded.
    EXPECT_EQ(events.out(), "");

    // Serving: the line names the bind text as configured.
    boost::asio::io_context io;
    // Spawned and not awaited, because a task that is serving does not return by itself.
    boost::asio::co_spawn(io, serve_local_oauth("127.0.0.1:0", std::shared_ptr<const LocalOAuthState>(state)),
                          boost::asio::detached);
    std::thread runner([&io] { io.run(); });
    // The line repeats the configured ":0" and not the port the system chose, so the port in use
    // cannot be learned from it.
    EXPECT_TRUE(events.wait_for("AGENT_LOCAL_OAUTH_READY bind=127.0.0.1:0\n", false));
    io.stop();
    // The thread is joined before io is destroyed, since it may still be inside run() when stop()
    // returns.
    runner.join();
    EXPECT_EQ(events.out_lines("AGENT_LOCAL_OAUTH_READY").size(), 1u);
}

}  // namespace
}  // namespace quarvel::agent
