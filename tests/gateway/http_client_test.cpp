#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "gateway/http_client.hpp"
#include "quarvel/testing/fake_gateway.hpp"
#include "quarvel/testing/net.hpp"
#include "quarvel/testing/run_async.hpp"

namespace asio = boost::asio;

namespace quarvel::agent {
namespace {

using testing::Answer;
using testing::FakeGateway;
using testing::run_async;
using Outcome = Result<HttpResponse, TransportError>;
using namespace std::chrono_literals;

std::shared_ptr<HttpClient> client_for(const FakeGateway& gw, std::chrono::milliseconds request_timeout = 5s) {
    auto client = build_http_client(gw.client_options(3s, request_timeout));
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
}

// co_spawn needs a default-constructible result, so outcomes travel through a callback.
asio::awaitable<void> deliver(asio::awaitable<Outcome> work, std::function<void(Outcome)> sink) {
    sink(co_await std::move(work));
}

Outcome post(HttpClient& client, std::string url, std::string body = "{}") {
    return run_async(1, client.post_json(std::move(url), std::move(body)));
}

TEST(HttpClient, ReturnsEveryAnsweredStatusWithItsExactBody) {
    FakeGateway gw;
    struct Case {
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, R"({"device_id":"d1","credential_id":"c1"})"},
        {409, "conflict: already enrolled\n"},
        {500, ""},
    };
    auto client = client_for(gw);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        gw.respond("/v3/device/enroll", Answer(c.status, c.body));
        auto result = post(*client, gw.url("/v3/device/enroll"));
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
    }
}

TEST(HttpClient, AnAnswerPastTheCapIsABodyFailureAndOneAtTheCapArrives) {
    FakeGateway gw;
    auto client = client_for(gw);
    gw.respond("/at-cap", Answer(200, std::string(max_response_body, 'a')));
    auto whole = post(*client, gw.url("/at-cap"));
    ASSERT_TRUE(whole) << whole.error().detail;
    EXPECT_EQ(whole->body.size(), max_response_body);
    EXPECT_FALSE(whole->body_error);

    // The status still arrives; the body is dropped and its failure told.
    gw.respond("/past-cap", Answer(200, std::string(max_response_body + 1, 'a')));
    auto refused = post(*client, gw.url("/past-cap"));
    ASSERT_TRUE(refused) << refused.error().detail;
    EXPECT_EQ(refused->status, 200u);
    EXPECT_TRUE(refused->body.empty());
    ASSERT_TRUE(refused->body_error);
    EXPECT_EQ(refused->body_error->stage, TransportError::Stage::Body);
    EXPECT_EQ(refused->body_error->detail, "response body exceeds 16777216 bytes");
    EXPECT_EQ(transport_kind(*refused->body_error), "body");
}

TEST(HttpClient, AStatusWhoseBodyIsCutShortIsAnAnswerWithABodyFailure) {
    FakeGateway gw;
    auto client = client_for(gw);
    for (unsigned status : {200u, 401u, 503u}) {
        SCOPED_TRACE(status);
        gw.respond("/cut", Answer::cut(status, "{\"partial\":"));
        auto answer = post(*client, gw.url("/cut"));
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(answer->status, status);
        EXPECT_TRUE(answer->body.empty());
        ASSERT_TRUE(answer->body_error);
        EXPECT_EQ(transport_kind(*answer->body_error), "body");
        EXPECT_EQ(control_transport_failure("read", *answer->body_error),
                  "read: transport_class=body io_kind=unavailable");
    }
}

TEST(HttpClient, ReturnsARedirectWithoutFollowingIt) {
    FakeGateway gw;
    gw.respond("/v3/device/challenge", Answer(302, "moved").with_header("Location", gw.url("/elsewhere")));
    gw.respond("/elsewhere", Answer(200, "{}"));
    auto client = client_for(gw);
    auto result = post(*client, gw.url("/v3/device/challenge"));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->status, 302u);
    EXPECT_EQ(result->body, "moved");
    EXPECT_EQ(gw.count("/elsewhere"), 0u);
}

TEST(HttpClient, SendsTheBodyAsJsonWithoutOtherDefaultHeaders) {
    FakeGateway gw;
    gw.respond("/v3/device/heartbeat", Answer(200, "{}"));
    auto client = client_for(gw);
    const std::string body = R"({"device_id":"d1","ready":true,"note":"caf\u00e9 \"q\""})";
    auto result = post(*client, gw.url("/v3/device/heartbeat"), body);
    ASSERT_TRUE(result) << result.error().detail;

    auto requests = gw.requests_to("/v3/device/heartbeat");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.json["device_id"], "d1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    EXPECT_EQ(r.header("Accept"), std::nullopt);
    EXPECT_EQ(r.header("Expect"), std::nullopt);
}

TEST(HttpClient, ConcurrentPostsAllCompleteOnTheCallersThreads) {
    FakeGateway gw;
    // Echoes the body after a pause so that the transfers overlap.
    gw.respond_with("/v3/device/tasks/accepted", [](const testing::RecordedRequest& r) {
        return Answer(200, r.body).after(50ms);
    });
    auto client = client_for(gw);
    constexpr int posts = 12;
    std::mutex mutex;
    std::vector<std::string> bodies(posts);
    std::set<std::thread::id> io_threads, completion_threads;

    asio::io_context io(3);
    for (int i = 0; i < posts; ++i) {
        auto work = client->post_json(gw.url("/v3/device/tasks/accepted"), "{\"n\":" + std::to_string(i) + "}");
        asio::co_spawn(io, deliver(std::move(work), [&, i](Outcome result) {
                           std::lock_guard lock(mutex);
                           completion_threads.insert(std::this_thread::get_id());
                           bodies[i] = result ? result->body : "error: " + result.error().detail;
                       }),
                       asio::detached);
    }
    auto serve = [&] {
        {
            std::lock_guard lock(mutex);
            io_threads.insert(std::this_thread::get_id());
        }
        io.run();
    };
    std::thread a(serve), b(serve);
    serve();
    a.join();
    b.join();

    for (int i = 0; i < posts; ++i) EXPECT_EQ(bodies[i], "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(gw.count("/v3/device/tasks/accepted"), static_cast<std::size_t>(posts));
    // Transfers resume only on the caller's threads.
    for (auto id : completion_threads) EXPECT_TRUE(io_threads.count(id) == 1);
}

TEST(HttpClient, CompletesOnTheAwaitingExecutor) {
    FakeGateway gw;
    gw.respond("/v3/device/heartbeat", Answer(200, "{}"));
    auto client = client_for(gw);
    const auto test_thread = std::this_thread::get_id();
    auto resumed_on = run_async(1, [&]() -> asio::awaitable<std::thread::id> {
        auto result = co_await client->post_json(gw.url("/v3/device/heartbeat"), "{}");
        EXPECT_TRUE(result);
        co_return std::this_thread::get_id();
    }());
    EXPECT_EQ(resumed_on, test_thread);
}

// Connections are kept per execution context (the agent has one): these posts share one.
TEST(HttpClient, KeepsOneConnectionForSequentialPosts) {
    FakeGateway gw;
    gw.respond("/v3/device/tasks/poll-batch", Answer(200, "[]"));
    auto client = client_for(gw);
    auto answered = run_async(1, [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 3; ++i) ok += (co_await client->post_json(gw.url("/v3/device/tasks/poll-batch"), "{}")).ok();
        co_return ok;
    }());
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(gw.connections_accepted(), 1u);
}

// Runs `posts` concurrent posts to `path` on two io threads and waits for all of them.
void post_burst(asio::io_context& io, HttpClient& client, const FakeGateway& gw, const char* path, int posts) {
    io.restart();
    std::atomic<int> delivered{0};
    for (int i = 0; i < posts; ++i) {
        auto work = client.post_json(gw.url(path), "{}");
        asio::co_spawn(io, deliver(std::move(work), [&](Outcome result) {
                           EXPECT_TRUE(result) << result.error().detail;
                           ++delivered;
                       }),
                       asio::detached);
    }
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
    EXPECT_EQ(delivered.load(), posts);
}

TEST(HttpClient, KeepsTheConnectionsOfABurstForTheNext) {
    FakeGateway gw;
    // A pause keeps the posts of a burst overlapping, so each needs a connection of its own.
    gw.respond_with("/v3/device/tasks/completed", [](const testing::RecordedRequest&) {
        return Answer(200, "{}").after(50ms);
    });
    auto client = client_for(gw);
    constexpr int posts = 12;
    asio::io_context io(2);
    for (int burst = 0; burst < 3; ++burst) post_burst(io, *client, gw, "/v3/device/tasks/completed", posts);
    // Never more connections than posts at once: later bursts found the first one's again.
    EXPECT_GE(gw.connections_accepted(), 2u);
    EXPECT_LE(gw.connections_accepted(), static_cast<std::size_t>(posts));
}

struct FailureCase {
    const char* name;
    TransportError::Stage stage;
    const char* kind;
    const char* control;  // class and io kind
};

void expect_failure(const Outcome& result, const FailureCase& c) {
    ASSERT_FALSE(result) << c.name << " answered " << result->status;
    const auto& e = result.error();
    EXPECT_EQ(e.stage, c.stage) << c.name << ": " << e.detail;
    EXPECT_EQ(transport_failure("request authentication challenge", e),
              std::string("request authentication challenge: transport_kind=") + c.kind)
        << e.detail;
    EXPECT_EQ(control_transport_failure("post task completion", e),
              std::string("post task completion: ") + c.control)
        << e.detail;
}

TEST(HttpClient, UnresolvableNameIsDns) {
    auto client = build_http_client(1s, 5s);
    ASSERT_TRUE(client) << client.error();
    auto result = post(**client, "http://quarvel-agent-test.invalid/v3/device/challenge");
    expect_failure(result, {"dns", TransportError::Stage::Dns, "dns",
                            "transport_class=connect_failure io_kind=unavailable"});
}

TEST(HttpClient, RefusedPortIsConnect) {
    auto client = build_http_client(1s, 5s);
    ASSERT_TRUE(client) << client.error();
    auto port = testing::refused_port();
    auto result = post(**client, "http://127.0.0.1:" + std::to_string(port) + "/v3/device/challenge");
    expect_failure(result, {"refused", TransportError::Stage::Connect, "connect",
                            "transport_class=connect_failure io_kind=ConnectionRefused"});
    EXPECT_EQ(result.error().os_error, ECONNREFUSED);
}

TEST(HttpClient, TimeLimitsAreMillisecondsWithTheEnrollmentDefaults) {
    HttpClientOptions defaults;
    EXPECT_EQ(defaults.connect_timeout, 5s);
    EXPECT_EQ(defaults.request_timeout, 15s);
    auto client = build_http_client(250ms, 1500ms);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->options().connect_timeout, 250ms);
    EXPECT_EQ((*client)->options().request_timeout, 1500ms);
}

TEST(HttpClient, SlowAnswerIsARequestTimeout) {
    FakeGateway gw;
    gw.respond("/v3/device/challenge", Answer(200, "{}").after(2s));
    auto client = client_for(gw, 300ms);
    auto result = post(*client, gw.url("/v3/device/challenge"));
    expect_failure(result, {"timeout", TransportError::Stage::Request, "timeout",
                            "transport_class=request_timeout io_kind=unavailable"});
    EXPECT_TRUE(result.error().timed_out);
    EXPECT_FALSE(result.error().timed_out_while_connecting);
}

TEST(HttpClient, StalledTlsHandshakeIsAConnectTimeout) {
    testing::SilentListener listener;  // TCP connects, the TLS handshake never completes
    auto client = build_http_client(300ms, 5s);
    ASSERT_TRUE(client) << client.error();
    auto result = post(**client, "https://127.0.0.1:" + std::to_string(listener.port()) + "/v3/device/resume");
    expect_failure(result, {"stalled", TransportError::Stage::Connect, "timeout",
                            "transport_class=connect_timeout io_kind=unavailable"});
    EXPECT_TRUE(result.error().timed_out_while_connecting);
}

TEST(HttpClient, ConnectionClosedWithoutAnswerIsRequest) {
    FakeGateway gw;
    gw.respond("/v3/device/tasks/completed", Answer::dropped());
    auto client = client_for(gw);
    auto result = post(*client, gw.url("/v3/device/tasks/completed"));
    expect_failure(result, {"dropped", TransportError::Stage::Request, "request",
                            "transport_class=request io_kind=unavailable"});
    EXPECT_EQ(gw.count("/v3/device/tasks/completed"), 1u);
}

TEST(HttpClient, TalksTlsToAGatewayWhoseCaItTrusts) {
    FakeGateway gw(FakeGateway::Mode::Tls, {"vavu.quarvel.example"});
    gw.respond("/v3/device/enroll", Answer(200, R"({"device_id":"d1"})"));
    auto client = client_for(gw);
    for (const std::string& url : {gw.url("/v3/device/enroll"), std::string("https://vavu.quarvel.example/v3/device/enroll"),
                                   gw.origin_for("vavu.quarvel.example") + "/v3/device/enroll"}) {
        SCOPED_TRACE(url);
        auto result = post(*client, url);
        ASSERT_TRUE(result) << result.error().detail;
        EXPECT_EQ(result->status, 200u);
        EXPECT_EQ(result->body, R"({"device_id":"d1"})");
    }
    EXPECT_EQ(gw.count("/v3/device/enroll"), 3u);
}

TEST(HttpClient, RefusesATlsGatewayWhoseCaItDoesNotTrust) {
    FakeGateway gw(FakeGateway::Mode::Tls);
    gw.respond("/v3/device/enroll", Answer(200, "{}"));
    auto options = gw.client_options();
    options.extra_ca_file.reset();
    auto client = build_http_client(options);
    ASSERT_TRUE(client) << client.error();
    auto result = post(**client, gw.url("/v3/device/enroll"));
    expect_failure(result, {"untrusted", TransportError::Stage::Connect, "connect",
                            "transport_class=connect_failure io_kind=unavailable"});
    EXPECT_EQ(gw.count("/v3/device/enroll"), 0u);
}

TEST(HttpClient, RefusesACertificateForAnotherName) {
    FakeGateway gw(FakeGateway::Mode::Tls);  // covers localhost only
    auto options = gw.client_options();
    options.resolve_overrides.push_back(gw.resolve_override("vavu.quarvel.example"));
    auto client = build_http_client(options);
    ASSERT_TRUE(client) << client.error();
    auto result = post(**client, gw.origin_for("vavu.quarvel.example") + "/v3/device/enroll");
    ASSERT_FALSE(result);
    EXPECT_EQ(transport_kind(result.error()), "connect") << result.error().detail;
}

TEST(HttpClient, VerifiesTheServerCertificateAgainstTheTrustedCa) {
    using testing::CertificateCase;
    struct Case {
        const char* name;
        CertificateCase certificate;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"for another host", CertificateCase::WrongHost, false},
        {"expired", CertificateCase::Expired, false},
        {"self-signed", CertificateCase::SelfSigned, false},
        {"through an intermediate", CertificateCase::ThroughIntermediate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway::Options options;
        options.mode = FakeGateway::Mode::Tls;
        options.certificate = testing::make_server_certificate(c.certificate);
        FakeGateway gw(options);
        gw.respond("/v3/device/connect", Answer(200, "{}"));
        auto client = client_for(gw);
        // By name and by address: the certificates name localhost and 127.0.0.1 (or neither).
        for (const std::string& url : {gw.url("/v3/device/connect"),
                                       "https://127.0.0.1:" + std::to_string(gw.port()) + "/v3/device/connect"}) {
            SCOPED_TRACE(url);
            auto result = post(*client, url);
            if (c.accepted) {
                EXPECT_TRUE(result && result->status == 200u) << (result ? "" : result.error().detail);
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().stage, TransportError::Stage::Connect) << result.error().detail;
            EXPECT_EQ(control_transport_failure("connect", result.error()),
                      "connect: transport_class=connect_failure io_kind=unavailable");
        }
        EXPECT_EQ(gw.count("/v3/device/connect"), c.accepted ? 2u : 0u);
    }
}

// A raw HTTP/1.1 server on 127.0.0.1 that answers each connection's first request with 200
// and keep-alive, then closes that connection: a kept connection the server has closed.
class ClosingServer {
public:
    ClosingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                asio::ip::tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec) return;
                ++connections;
                std::string request;
                char chunk[1024];
                while (request.find("{}") == std::string::npos) {
                    auto n = socket.read_some(asio::buffer(chunk), ec);
                    if (ec) break;
                    request.append(chunk, n);
                }
                ++requests;
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
                socket.close();
                ++closed;
            }
        });
    }
    ~ClosingServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v3/device/heartbeat"; }
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    std::atomic<int> closed{0};

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(HttpClient, AKeptConnectionTheServerClosedIsNotUsed) {
    ClosingServer server;
    auto client = build_http_client(3s, 5s);
    ASSERT_TRUE(client) << client.error();
    auto answers = run_async(1, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            auto result = co_await (*client)->post_json(server.url(), "{}");
            out.push_back(result ? result->body : "error: " + result.error().detail);
            // The server has closed the connection before the next post.
            while (server.closed.load() < i + 1) std::this_thread::yield();
        }
        co_return out;
    }());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok"}));
    EXPECT_EQ(server.connections.load(), 3);
    EXPECT_EQ(server.requests.load(), 3);
}

TEST(HttpClient, ARequestWrittenWholeIsNeverSentTwice) {
    FakeGateway gw;
    gw.respond("/v3/device/heartbeat", Answer(200, "{}"));
    gw.respond("/v3/device/tasks/completed", Answer::dropped());
    auto client = client_for(gw);
    auto second = run_async(1, [&]() -> asio::awaitable<Outcome> {
        auto first = co_await client->post_json(gw.url("/v3/device/heartbeat"), "{}");
        EXPECT_TRUE(first);
        // On the kept connection: the server takes the request and closes without an answer.
        co_return co_await client->post_json(gw.url("/v3/device/tasks/completed"), "{}");
    }());
    ASSERT_FALSE(second);
    EXPECT_EQ(transport_kind(second.error()), "request") << second.error().detail;
    EXPECT_EQ(gw.count("/v3/device/tasks/completed"), 1u);
    EXPECT_EQ(gw.connections_accepted(), 1u);
}

TEST(HttpClient, BuildFailsForAMissingExtraCaFile) {
    HttpClientOptions options;
    options.extra_ca_file = "/nonexistent/quarvel-ca.pem";
    auto client = build_http_client(options);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "build HTTP client: read extra CA file /nonexistent/quarvel-ca.pem: cannot open");
}

// Runs one post on a background io thread and hands back its outcome through a future.
struct BackgroundPost {
    asio::io_context io;
    std::promise<Outcome> promise;
    std::future<Outcome> outcome = promise.get_future();
    asio::cancellation_signal cancel;
    std::thread thread;

    BackgroundPost(HttpClient& client, std::string url) {
        asio::co_spawn(io, deliver(client.post_json(std::move(url), "{}"), [this](Outcome r) { promise.set_value(std::move(r)); }),
                       asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                           if (e) promise.set_exception(e);
                       }));
        thread = std::thread([this] { io.run(); });
    }
    ~BackgroundPost() {
        if (thread.joinable()) thread.join();
    }
};

TEST(HttpClient, DestroyingTheClientCompletesTransfersInFlight) {
    FakeGateway gw;
    gw.respond("/v3/device/tasks/poll-batch", Answer(200, "[]").after(60s));
    auto client = client_for(gw, 30s);
    BackgroundPost background(*client, gw.url("/v3/device/tasks/poll-batch"));
    ASSERT_TRUE(gw.wait_for_count("/v3/device/tasks/poll-batch", 1));
    client.reset();
    auto result = background.outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, TransportError::Stage::Other);
    EXPECT_FALSE(result.error().timed_out);
    EXPECT_EQ(result.error().detail, "HTTP client shut down");
}

TEST(HttpClient, CancellingTheAwaitingOperationAbortsTheTransfer) {
    FakeGateway gw;
    gw.respond("/v3/device/tasks/poll-batch", Answer(200, "[]").after(60s));
    auto client = client_for(gw, 30s);
    BackgroundPost background(*client, gw.url("/v3/device/tasks/poll-batch"));
    ASSERT_TRUE(gw.wait_for_count("/v3/device/tasks/poll-batch", 1));
    asio::post(background.io, [&] { background.cancel.emit(asio::cancellation_type::terminal); });
    auto result = background.outcome.get();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().timed_out);
    EXPECT_EQ(result.error().detail, "request cancelled");
    // The client stays usable.
    gw.respond("/v3/device/heartbeat", Answer(200, "{}"));
    auto next = post(*client, gw.url("/v3/device/heartbeat"));
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->status, 200u);
}

}  // namespace
}  // namespace quarvel::agent
