// HTTP/1.1 over TCP, or over TLS with OpenSSL, driven by Beast and Asio coroutines on the
// caller's own execution context. Each transfer runs on a strand of the caller's executor, so
// its parts (the exchange, the time limit, the shutdown watch) never run at once on two
// threads, whatever executor the caller has. What transfers share is the engine: its options,
// the TLS context, the keep-alive pool and the list of transfers in flight, all behind one
// mutex.
#include "gateway/http_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "config/settings.hpp"
#include "gateway/routing.hpp"
#include "quarvel/platform/files.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace quarvel::agent {

using Outcome = Result<HttpResponse, TransportError>;
using Stage = TransportError::Stage;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Open connections kept per origin for the next transfers: as many as may post at once (a
// worker per task up to the hard limit, the run loop, the console), so a burst of completions
// finds the connections of the last burst instead of paying a TLS handshake for each.
constexpr std::size_t kept_connections = max_hard_limit + 8;

// A kept connection idle longer than this is closed instead of reused: a server drops idle
// connections after a while (the reference Gateway after 60 s), and a request written into
// one it is closing at that moment could not be told apart from one it took and then lost.
constexpr auto max_idle = std::chrono::seconds{50};

// A CA bundle holds a few hundred certificates, well under a megabyte; the cap only keeps a
// wrong path from being read whole.
constexpr std::size_t max_ca_bundle_size = std::size_t{16} << 20;

// Interim (1xx) answers skipped before the final one; more is a faulty server.
constexpr int max_interim_answers = 4;

TransportError plain_error(Stage stage, std::string detail) {
    TransportError error;
    error.stage = stage;
    error.detail = std::move(detail);
    return error;
}

// A failed I/O step: the errno of a socket error is kept for the I/O kind; end of stream, TLS
// and parser errors have none.
TransportError io_error(Stage stage, const error_code& ec, std::string_view what) {
    TransportError error = plain_error(stage, fmt::format("{}: {}", what, ec.message()));
    if (ec.category() == boost::system::system_category()) error.os_error = ec.value();
    return error;
}

TransportError body_too_large() {
    return plain_error(Stage::Body, fmt::format("response body exceeds {} bytes", max_response_body));
}

Result<std::string> read_extra_ca_file(const std::string& path) {
    auto content = platform::read_file(path, max_ca_bundle_size);
    if (!content) {
        const auto& error = content.error();
        return fail(fmt::format("read extra CA file {}: {}", path,
                                error.kind() == platform::FileError::Kind::Os ? "cannot open" : error.message()));
    }
    return std::move(*content);
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

// host, or [host] for an IPv6 literal, then ":port".
std::string authority(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

// What a URL asks for.
struct Target {
    bool tls = false;
    std::string host;         // normalized, without brackets
    std::uint16_t port = 0;
    std::string host_header;  // as libcurl sends it: the host, and the port when not the default
    std::string path;         // request target: path and query
    std::string pool_key;
};

Result<Target, TransportError> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(plain_error(Stage::Request, fmt::format("malformed URL: {}", parsed.error().message())));
    const auto& u = *parsed;
    Target target;
    if (u.scheme_id() == boost::urls::scheme::https) {
        target.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return fail(plain_error(Stage::Request, fmt::format("unsupported URL scheme {}", std::string(u.scheme()))));
    }
    target.host = normalized_host(std::string(u.host_address()));
    if (target.host.empty()) return fail(plain_error(Stage::Request, "malformed URL: no host"));
    const std::uint16_t default_port = target.tls ? 443 : 80;
    target.port = default_port;
    if (u.has_port() && !u.port().empty()) {
        if (u.port_number() == 0) return fail(plain_error(Stage::Request, "malformed URL: invalid port"));
        target.port = u.port_number();
    }
    target.host_header = target.port == default_port
                             ? (u.host_type() == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host)
                             : authority(target.host, target.port);
    target.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
    target.pool_key = fmt::format("{}://{}", target.tls ? "https" : "http", authority(target.host, target.port));
    return target;
}

// Where the connection for a target goes.
struct Route {
    std::string host;  // the server: the target's, or a connect-to override's
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;  // from a resolve override; empty: look the name up
    const ProxyServer* proxy = nullptr;
};

// One connection, idle in the pool or owned by the transfer using it.
struct Connection {
    explicit Connection(tcp::socket socket) : plain(std::move(socket)) {}
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buffer;
    SteadyClock::time_point idle_since;

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// Whether a kept connection is still open and quiet: the server closed it when it has sent an
// end of stream, and an idle connection that has anything to read (a TLS close alert, stray
// bytes) is no use either.
bool still_open(Connection& connection) {
    if (connection.buffer.size() != 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(connection.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

using Strand = asio::strand<asio::any_io_executor>;

// How one transfer in flight is stopped from outside, by the engine's shutdown or by the
// caller's cancellation: a timer that the transfer waits on beside its exchange, cancelled on
// the transfer's strand.
struct TransferControl {
    explicit TransferControl(const Strand& strand) : executor(strand), stop(strand) {}
    asio::any_io_executor executor;
    asio::steady_timer stop;
    // On the strand only.
    bool shut_down = false;
    bool cancelled = false;

    static void request(const std::shared_ptr<TransferControl>& control, bool shutting_down) {
        asio::post(control->executor, [control, shutting_down] {
            (shutting_down ? control->shut_down : control->cancelled) = true;
            control->stop.cancel();
        });
    }
};

}  // namespace

namespace detail {

class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
public:
    static Result<std::shared_ptr<HttpEngine>> create(HttpClientOptions options);
    ~HttpEngine() { shutdown(); }
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    const HttpClientOptions& options() const { return options_; }
    ssl::context& tls_context() { return *tls_; }
    Route route_for(const Target& target) const;

    std::unique_ptr<Connection> take_idle(asio::execution_context& context, const std::string& key);
    void keep(asio::execution_context& context, const std::string& key, std::unique_ptr<Connection> connection);
    // The execution context is going away: its connections go with it.
    void drop_context(asio::execution_context* context);

    bool enlist(const std::shared_ptr<TransferControl>& control);
    void delist(const std::shared_ptr<TransferControl>& control);
    // Completes every transfer in flight with a failure and closes every kept connection.
    void shutdown();

private:
    explicit HttpEngine(HttpClientOptions options) : options_(std::move(options)) {}
    Status prepare();

    using Pool = std::map<std::string, std::vector<std::unique_ptr<Connection>>>;

    HttpClientOptions options_;
    std::unique_ptr<ssl::context> tls_;
    std::optional<ProxyServer> proxy_;
    std::string no_proxy_;
    std::vector<ResolveOverride> resolve_;
    std::vector<ConnectToOverride> connect_to_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::map<asio::execution_context*, Pool> pools_;
    std::set<asio::execution_context*> watched_;
    std::set<std::shared_ptr<TransferControl>> in_flight_;
};

}  // namespace detail

namespace {

using detail::HttpEngine;

// Tells the engines whose pools hold connections of an execution context when that context
// shuts down, so that no socket outlives the context it belongs to.
class PoolWatch final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit PoolWatch(asio::execution_context& context) : asio::execution_context::service(context) {}

    void watch(std::weak_ptr<HttpEngine> engine) {
        std::lock_guard lock(mutex_);
        engines_.push_back(std::move(engine));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<HttpEngine>> engines;
        {
            std::lock_guard lock(mutex_);
            engines.swap(engines_);
        }
        for (auto& weak : engines)
            if (auto engine = weak.lock()) engine->drop_context(&context());
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpEngine>> engines_;
};

}  // namespace

namespace detail {

Result<std::shared_ptr<HttpEngine>> HttpEngine::create(HttpClientOptions options) {
    std::shared_ptr<HttpEngine> engine(new HttpEngine(std::move(options)));
    auto prepared = engine->prepare();
    if (!prepared) return fail(std::move(prepared).error());
    return engine;
}

Status HttpEngine::prepare() {
    try {
        tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return fail(fmt::format("create TLS context: {}", e.code().message()));
    }
    SSL_CTX* ctx = tls_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // An idle kept connection holds no read and write buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    error_code ec;
    // Without a readable system store only the extra CA, if any, is trusted; every other
    // server then fails verification, which is the safe way to fail.
    tls_->set_default_verify_paths(ec);
    if (options_.extra_ca_file) {
        QUARVEL_TRY(extra, read_extra_ca_file(*options_.extra_ca_file));
        if (extra.empty()) return fail(fmt::format("read extra CA file {}: empty", *options_.extra_ca_file));
        tls_->add_certificate_authority(asio::buffer(extra), ec);
        if (ec) return fail(fmt::format("read extra CA file {}: {}", *options_.extra_ca_file, ec.message()));
    }

    QUARVEL_TRY(proxy, https_proxy_from(options_.proxy));
    proxy_ = std::move(proxy);
    no_proxy_ = options_.proxy.no_proxy.value_or("");
    for (const auto& item : options_.resolve_overrides) {
        QUARVEL_TRY(entry, parse_resolve_override(item));
        resolve_.push_back(std::move(entry));
    }
    for (const auto& item : options_.connect_to) {
        QUARVEL_TRY(entry, parse_connect_to(item));
        connect_to_.push_back(std::move(entry));
    }
    return {};
}

Route HttpEngine::route_for(const Target& target) const {
    Route route{target.host, target.port, {}, nullptr};
    for (const auto& entry : connect_to_) {
        if ((!entry.host.empty() && entry.host != target.host) || (entry.port && *entry.port != target.port)) continue;
        if (!entry.connect_host.empty()) route.host = entry.connect_host;
        if (entry.connect_port) route.port = *entry.connect_port;
        break;
    }
    // Only HTTPS goes through the proxy, as with an https_proxy alone under libcurl.
    if (target.tls && proxy_ && !bypasses_proxy(no_proxy_, target.host, target.port)) {
        route.proxy = &*proxy_;
        return route;
    }
    for (const auto& entry : resolve_) {
        if (entry.host == route.host && entry.port == route.port) {
            route.addresses = entry.addresses;
            break;
        }
    }
    return route;
}

std::unique_ptr<Connection> HttpEngine::take_idle(asio::execution_context& context, const std::string& key) {
    std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
    std::lock_guard lock(mutex_);
    auto pool = pools_.find(&context);
    if (pool == pools_.end()) return nullptr;
    auto idle = pool->second.find(key);
    if (idle == pool->second.end()) return nullptr;
    const auto now = SteadyClock::now();
    // The most recently used first: it is the likeliest to be open still.
    while (!idle->second.empty()) {
        auto connection = std::move(idle->second.back());
        idle->second.pop_back();
        if (now - connection->idle_since < max_idle && still_open(*connection)) return connection;
        stale.push_back(std::move(connection));
    }
    return nullptr;
}

void HttpEngine::keep(asio::execution_context& context, const std::string& key, std::unique_ptr<Connection> connection) {
    connection->idle_since = SteadyClock::now();
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        first = watched_.insert(&context).second;
    }
    // Before the connection is pooled, so that the context's shutdown always finds it.
    if (first) asio::use_service<PoolWatch>(context).watch(weak_from_this());
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto& idle = pools_[&context][key];
    if (idle.size() < kept_connections) idle.push_back(std::move(connection));
}

void HttpEngine::drop_context(asio::execution_context* context) {
    Pool dropped;
    std::lock_guard lock(mutex_);
    watched_.erase(context);
    if (auto pool = pools_.find(context); pool != pools_.end()) {
        dropped = std::move(pool->second);
        pools_.erase(pool);
    }
}

bool HttpEngine::enlist(const std::shared_ptr<TransferControl>& control) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    in_flight_.insert(control);
    return true;
}

void HttpEngine::delist(const std::shared_ptr<TransferControl>& control) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(control);
}

void HttpEngine::shutdown() {
    std::set<std::shared_ptr<TransferControl>> in_flight;
    std::map<asio::execution_context*, Pool> pools;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        in_flight.swap(in_flight_);
        pools.swap(pools_);
    }
    for (const auto& control : in_flight) TransferControl::request(control, true);
}

}  // namespace detail

namespace {

// The state one transfer's concurrent parts share; they all run on its strand.
struct Progress {
    bool connecting = false;
    bool got_status = false;
    unsigned status = 0;
    std::optional<Outcome> outcome;
};

asio::awaitable<int> wait_for(asio::steady_timer& timer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto [ec] = co_await timer.async_wait(with_error);
    co_return ec ? 0 : 1;
}

asio::awaitable<int> wait_for_stop(std::shared_ptr<TransferControl> control) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (control->shut_down || control->cancelled) co_return 1;
    control->stop.expires_at(asio::steady_timer::time_point::max());
    co_await control->stop.async_wait(with_error);
    co_return control->shut_down || control->cancelled ? 1 : 0;
}

using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;

// Looks a name up. The lookup itself cannot be interrupted (getaddrinfo), so its answer is
// awaited through a channel: a time limit or a cancellation ends the wait at once and leaves
// the lookup to finish on its own.
asio::awaitable<Result<std::vector<tcp::endpoint>, TransportError>> resolve(const std::string& host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ResolveChannel>(executor, 1);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    resolver->async_resolve(host, std::to_string(port),
                            [channel, resolver](error_code ec, tcp::resolver::results_type results) mutable {
                                channel->try_send(ec, std::move(results));
                            });
    auto [ec, results] = co_await channel->async_receive(with_error);
    if (ec) co_return fail(plain_error(Stage::Dns, fmt::format("resolve {}: {}", host, ec.message())));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Asks the proxy for a tunnel to host:port. Its refusal, in any form, is a failure to
// establish the connection; the message never repeats the credentials.
asio::awaitable<Result<void, TransportError>> open_tunnel(tcp::socket& socket, const ProxyServer& proxy,
                                                          const std::string& host, std::uint16_t port) {
    const std::string target = authority(host, port);
    http::request<http::empty_body> connect{http::verb::connect, target, 11};
    connect.set(http::field::host, target);
    if (proxy.authorization) connect.set(http::field::proxy_authorization, *proxy.authorization);
    auto [write_ec, written] = co_await http::async_write(socket, connect, with_error);
    if (write_ec) co_return fail(io_error(Stage::Connect, write_ec, "send CONNECT to the proxy"));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body
    auto [read_ec, read] = co_await http::async_read(socket, buffer, answer, with_error);
    if (read_ec) co_return fail(io_error(Stage::Connect, read_ec, "read the proxy's answer to CONNECT"));
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299)
        co_return fail(plain_error(Stage::Connect, fmt::format("the proxy refused CONNECT to {} ({})", target, status)));
    // The server speaks only after the client's first TLS message.
    if (buffer.size() != 0) co_return fail(plain_error(Stage::Connect, "the proxy sent data after its answer to CONNECT"));
    co_return Result<void, TransportError>{};
}

using Opened = Result<std::unique_ptr<Connection>, TransportError>;

asio::awaitable<int> establish(HttpEngine& engine, const Target& target, const Route& route, std::optional<Opened>& out) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    const std::string& dial_host = route.proxy ? route.proxy->host : route.host;
    const std::uint16_t dial_port = route.proxy ? route.proxy->port : route.port;

    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : route.addresses) endpoints.emplace_back(address, dial_port);
    if (endpoints.empty()) {
        if (auto address = ip_literal(dial_host)) {
            endpoints.emplace_back(*address, dial_port);
        } else {
            auto found = co_await resolve(dial_host, dial_port);
            if (!found) {
                out.emplace(fail(std::move(found).error()));
                co_return 0;
            }
            endpoints = std::move(*found);
        }
    }

    tcp::socket socket(executor);
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, with_error);
    if (connect_ec) {
        out.emplace(fail(io_error(Stage::Connect, connect_ec, fmt::format("connect to {}", authority(dial_host, dial_port)))));
        co_return 0;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (route.proxy) {
        auto tunnel = co_await open_tunnel(socket, *route.proxy, route.host, route.port);
        if (!tunnel) {
            out.emplace(fail(std::move(tunnel).error()));
            co_return 0;
        }
    }

    auto connection = std::make_unique<Connection>(std::move(socket));
    if (target.tls) {
        connection->tls.emplace(std::move(*connection->plain), engine.tls_context());
        connection->plain.reset();
        auto& stream = *connection->tls;
        // Server name indication carries names only, never addresses.
        if (!ip_literal(target.host)) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(target.host));
        auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, with_error);
        if (handshake_ec) {
            out.emplace(fail(io_error(Stage::Connect, handshake_ec, fmt::format("TLS handshake with {}", target.host))));
            co_return 0;
        }
    }
    out.emplace(std::move(connection));
    co_return 0;
}

// A new connection for the target, within the connect time limit (name lookup, TCP, the
// proxy's tunnel and the TLS handshake).
asio::awaitable<Opened> open_connection(HttpEngine& engine, const Target& target) {
    auto executor = co_await asio::this_coro::executor;
    const Route route = engine.route_for(target);
    asio::steady_timer limit(executor);
    limit.expires_after(engine.options().connect_timeout);
    std::optional<Opened> opened;
    auto ended = co_await (establish(engine, target, route, opened) || wait_for(limit));
    // The limit passed first: whatever the cancelled attempt left behind is not the cause.
    const bool limit_passed = ended.index() == 1 && std::get<1>(ended) == 1;
    if (opened && !limit_passed) co_return std::move(*opened);
    TransportError error = plain_error(
        Stage::Connect, fmt::format("connection timed out after {} milliseconds", engine.options().connect_timeout.count()));
    error.timed_out = true;
    error.timed_out_while_connecting = true;
    co_return fail(std::move(error));
}

using RequestMessage = http::request<http::span_body<const char>>;

template <class Stream>
asio::awaitable<error_code> send(Stream& stream, RequestMessage& message) {
    // A serializer per attempt: a retry writes the same message again from its start.
    http::request_serializer<http::span_body<const char>> serializer(message);
    auto [ec, written] = co_await http::async_write(stream, serializer, with_error);
    co_return ec;
}

// Reads the answer. A status that arrived is an answer even when its body did not; the
// connection is kept only after an answer read whole that lets it be kept.
template <class Stream>
asio::awaitable<Outcome> receive(HttpEngine& engine, std::unique_ptr<Connection>& connection, Stream& stream,
                                 const Target& target, Progress& progress) {
    std::optional<http::response_parser<http::string_body>> parser;
    for (int interim = 0;; ++interim) {
        parser.emplace();
        parser->body_limit(max_response_body);
        auto [ec, read] = co_await http::async_read_header(stream, connection->buffer, *parser, with_error);
        // A declared length past the cap is refused with the header, whose status stands.
        if (ec == http::error::body_limit) co_return HttpResponse{parser->get().result_int(), {}, body_too_large()};
        if (ec) co_return fail(io_error(Stage::Request, ec, "read the answer"));
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101 || interim == max_interim_answers) break;
    }
    progress.got_status = true;
    progress.status = parser->get().result_int();

    auto [ec, read] = co_await http::async_read(stream, connection->buffer, *parser, with_error);
    // A body that runs to the end of the connection may end without a TLS close alert.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
        error_code eof;
        parser->put_eof(eof);
        ec = eof;
    }
    if (ec) {
        auto error = ec == http::error::body_limit ? body_too_large() : io_error(Stage::Body, ec, "read the answer body");
        co_return HttpResponse{progress.status, {}, std::move(error)};
    }
    HttpResponse response{progress.status, std::move(parser->get().body())};
    if (parser->keep_alive() && !parser->need_eof()) {
        auto executor = co_await asio::this_coro::executor;
        engine.keep(asio::query(executor, asio::execution::context), target.pool_key, std::move(connection));
    }
    co_return response;
}

asio::awaitable<Outcome> exchange(HttpEngine& engine, const Target& target, const std::string& body, Progress& progress) {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);

    RequestMessage message{http::verb::post, target.path, 11};
    message.set(http::field::host, target.host_header);
    message.set(http::field::content_type, "application/json");
    message.body() = http::span_body<const char>::value_type(body.data(), body.size());
    message.prepare_payload();

    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> connection;
        if (attempt == 0) connection = engine.take_idle(context, target.pool_key);
        const bool reused = connection != nullptr;
        if (!connection) {
            progress.connecting = true;
            auto opened = co_await open_connection(engine, target);
            progress.connecting = false;
            if (!opened) co_return fail(std::move(opened).error());
            connection = std::move(*opened);
        }
        const error_code sent = connection->tls ? co_await send(*connection->tls, message)
                                                : co_await send(*connection->plain, message);
        if (sent) {
            // A request that the server closed before it was written whole cannot have been
            // taken: once, on a kept connection, it goes again on a new one. Whatever happens
            // after the whole request was written is never repeated, since the Gateway may
            // have applied it.
            const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
            if (reused && attempt == 0 && !cancelled && sent != asio::error::operation_aborted) continue;
            co_return fail(io_error(Stage::Request, sent, "send the request"));
        }
        if (connection->tls) co_return co_await receive(engine, connection, *connection->tls, target, progress);
        co_return co_await receive(engine, connection, *connection->plain, target, progress);
    }
}

asio::awaitable<int> run_exchange(HttpEngine& engine, const Target& target, const std::string& body, Progress& progress) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
        progress.outcome.emplace(co_await exchange(engine, target, body, progress));
    } catch (const std::exception& e) {
        progress.outcome.emplace(fail(plain_error(Stage::Other, e.what())));
    }
    co_return 0;
}

struct Delist {
    HttpEngine& engine;
    std::shared_ptr<TransferControl> control;
    ~Delist() { engine.delist(control); }
};

// One transfer, on its own strand: the exchange races the total time limit and a stop from
// outside; whichever ends first decides, and the others are cancelled.
asio::awaitable<std::optional<Outcome>> transfer(std::shared_ptr<HttpEngine> engine, std::string url, std::string body,
                                                 std::shared_ptr<TransferControl> control) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    if (!engine->enlist(control)) co_return Outcome(fail(plain_error(Stage::Other, "HTTP client shut down")));
    Delist delist{*engine, control};

    auto target = parse_target(url);
    if (!target) co_return Outcome(fail(std::move(target).error()));

    asio::steady_timer limit(executor);
    limit.expires_after(engine->options().request_timeout);
    Progress progress;
    std::size_t winner = 0;
    try {
        auto ended = co_await (run_exchange(*engine, *target, body, progress) || wait_for(limit) || wait_for_stop(control));
        winner = ended.index();
    } catch (const std::exception& e) {
        if (!progress.outcome) progress.outcome.emplace(fail(plain_error(Stage::Other, e.what())));
    }
    if (winner == 2)
        co_return Outcome(fail(plain_error(Stage::Other, control->cancelled ? "request cancelled" : "HTTP client shut down")));
    if (winner == 1) {
        TransportError error = plain_error(
            Stage::Request, fmt::format("operation timed out after {} milliseconds", engine->options().request_timeout.count()));
        error.timed_out = true;
        if (progress.connecting) {
            error.stage = Stage::Connect;
            error.timed_out_while_connecting = true;
        } else if (progress.got_status) {
            error.stage = Stage::Body;
            co_return Outcome(HttpResponse{progress.status, {}, std::move(error)});
        }
        co_return Outcome(fail(std::move(error)));
    }
    co_return std::move(progress.outcome);
}

// Starts the transfer on a strand of the caller's own executor, so that its parts never run at
// once whether or not the caller's executor is a strand itself, and completes on the caller's
// executor. The caller's cancellation reaches the transfer through its control, which the
// cancellation handler holds by reference count: a late cancellation finds it still there.
struct InitiateTransfer {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<HttpEngine> engine, std::string url, std::string body) const {
        auto caller = asio::get_associated_executor(handler);
        Strand strand = asio::make_strand(caller);
        auto control = std::make_shared<TransferControl>(strand);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([control](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) TransferControl::request(control, false);
            });
        }
        asio::co_spawn(strand, transfer(std::move(engine), std::move(url), std::move(body), control),
                       asio::bind_executor(caller, [handler = std::move(handler), slot](std::exception_ptr error,
                                                                                       std::optional<Outcome> outcome) mutable {
                           if (slot.is_connected()) slot.clear();
                           if (error || !outcome)
                               outcome.emplace(fail(plain_error(Stage::Other, "request ended without an outcome")));
                           std::move(handler)(std::move(*outcome));
                       }));
    }
};

asio::awaitable<Outcome> post_on(std::shared_ptr<HttpEngine> engine, std::string url, std::string body) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        InitiateTransfer{}, asio::use_awaitable, std::move(engine), std::move(url), std::move(body));
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<detail::HttpEngine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() { engine_->shutdown(); }

asio::awaitable<Outcome> HttpClient::post_json(std::string url, std::string body) {
    // A free coroutine holding the engine, so the awaitable never refers back to this object.
    return post_on(engine_, std::move(url), std::move(body));
}

const HttpClientOptions& HttpClient::options() const { return engine_->options(); }

Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds request_timeout) {
    HttpClientOptions options;
    options.connect_timeout = connect_timeout;
    options.request_timeout = request_timeout;
    return build_http_client(std::move(options));
}

Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientOptions options) {
    auto engine = detail::HttpEngine::create(std::move(options));
    if (!engine) return fail(fmt::format("build HTTP client: {}", engine.error()));
    return std::make_shared<HttpClient>(std::move(*engine));
}

}  // namespace quarvel::agent
