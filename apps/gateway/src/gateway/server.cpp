#include "gateway/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "quarvel/core/event_line.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view known_paths[] = {
    path::enroll,    path::request_enrollment, path::challenge,           path::connect,
    path::heartbeat, path::resume,             path::poll_batch,          path::accepted,
    path::rejected,  path::local_approval_wait, path::completed,          path::reconcile_completion,
    path::cancellations, path::oauth_approve_from_device};

bool known_path(std::string_view target) {
    for (auto known : known_paths)
        if (known == target) return true;
    return false;
}

std::optional<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A chance as a plain decimal number: above 0 and at most 1.
std::optional<double> parse_chance(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !(value > 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

// A path is logged as received, shortened so one hostile request cannot flood the log.
std::string loggable(std::string_view target) {
    constexpr std::size_t limit = 200;
    return std::string(target.substr(0, limit));
}

}  // namespace

Result<FaultRule> parse_fault_rule(std::string_view spec) {
    auto equals = spec.find('=');
    if (equals == std::string_view::npos || equals == 0 || spec.front() != '/')
        return fail(fmt::format("fault rule must be PATH=KIND[:VALUE][@CHANCE]: {}", spec));
    FaultRule rule;
    rule.path = std::string(spec.substr(0, equals));
    std::string_view kind = spec.substr(equals + 1);
    if (auto at = kind.find('@'); at != std::string_view::npos) {
        auto chance = parse_chance(kind.substr(at + 1));
        if (!chance) return fail(fmt::format("a fault's chance must be above 0 and at most 1: {}", spec));
        rule.chance = *chance;
        kind = kind.substr(0, at);
    }
    rule.text = std::string(kind);
    std::string_view value;
    if (auto colon = kind.find(':'); colon != std::string_view::npos) {
        value = kind.substr(colon + 1);
        kind = kind.substr(0, colon);
    }
    auto number = parse_number(value);
    if (kind == "drop" && value.empty()) {
        rule.kind = FaultRule::Kind::Drop;
    } else if (kind == "garbage" && value.empty()) {
        rule.kind = FaultRule::Kind::Garbage;
    } else if (kind == "cut" && value.empty()) {
        rule.kind = FaultRule::Kind::Cut;
    } else if (kind == "delay" && number) {
        rule.kind = FaultRule::Kind::Delay;
        rule.value = *number;
    } else if (kind == "status" && number && *number >= 100 && *number <= 599) {
        rule.kind = FaultRule::Kind::Status;
        rule.value = *number;
    } else {
        return fail(fmt::format("unknown fault (delay:MS, drop, status:CODE, garbage, cut): {}", spec));
    }
    return rule;
}

struct Server::Impl {
    ServerOptions options;
    Store store;
    Service service;
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> watch_timer;
    std::thread thread;
    std::atomic<bool> stopped{false};
    unsigned short bound_port = 0;
    std::atomic<std::size_t> held{0};

    // Server thread only.
    std::size_t next_connection = 0;
    std::map<std::size_t, Stream*> open_connections;
    std::list<asio::steady_timer*> waiting_polls;
    std::list<asio::steady_timer*> fault_delays;  // woken only by stop
    std::int64_t seen_version = 0;
    std::mt19937_64 fault_random;

    Impl(ServerOptions options_, Store store_)
        : options(std::move(options_)),
          store(std::move(store_)),
          service(store, options.clock, options.limits),
          fault_random(options.fault_seed ? *options.fault_seed : std::random_device{}()) {}

    Status listen() {
        try {
            tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
            tls.use_certificate_chain(asio::buffer(options.certificate_chain_pem));
            tls.use_private_key(asio::buffer(options.private_key_pem), asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            return fail(fmt::format("load server certificate: {}", e.what()));
        }
        try {
            auto address = asio::ip::make_address(options.listen_address);
            acceptor.emplace(io);
            tcp::endpoint endpoint(address, options.port);
            acceptor->open(endpoint.protocol());
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind(endpoint);
            acceptor->listen();
            bound_port = acceptor->local_endpoint().port();
        } catch (const boost::system::system_error& e) {
            return fail(fmt::format("listen on {}:{}: {}", options.listen_address, options.port, e.what()));
        }
        auto version = store.data_version();
        if (!version) return fail(std::move(version).error());
        seen_version = *version;
        watch_timer.emplace(io);
        asio::co_spawn(io, accept_loop(), asio::detached);
        asio::co_spawn(io, watch_database(), asio::detached);
        thread = std::thread([this] { io.run(); });
        return {};
    }

    // Closes everything from the server thread, so each coroutine ends on its own error and
    // the thread's run() returns with no frame left suspended.
    void shutdown() {
        if (stopped.exchange(true)) return;
        if (!thread.joinable()) return;
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            watch_timer->cancel();
            for (auto& [id, stream] : open_connections) beast::get_lowest_layer(*stream).socket().close(ignored);
            wake_polls();
            for (auto* timer : fault_delays) timer->cancel();
        });
        thread.join();
    }

    void wake_polls() {
        for (auto* timer : waiting_polls) timer->cancel();
    }

    // Operator commands write from other processes; a commit there changes the data version,
    // which wakes every held poll to look again.
    asio::awaitable<void> watch_database() {
        for (;;) {
            watch_timer->expires_after(options.watch_interval);
            auto [ec] = co_await watch_timer->async_wait(tuple_awaitable);
            if (ec || stopped) co_return;
            auto version = store.data_version();
            if (version && *version != seen_version) {
                seen_version = *version;
                wake_polls();
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(tuple_awaitable);
            if (ec) {
                if (!acceptor->is_open()) co_return;
                continue;
            }
            if (open_connections.size() >= options.max_connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            asio::co_spawn(io, serve_connection(std::move(socket), ++next_connection), asio::detached);
        }
    }

    asio::awaitable<void> serve_connection(tcp::socket socket, std::size_t id) {
        Stream stream(std::move(socket), tls);
        open_connections[id] = &stream;
        beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (!ec) co_await exchange(stream);
        open_connections.erase(id);
    }

    asio::awaitable<void> exchange(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
            parser.body_limit(options.body_limit);
            beast::get_lowest_layer(stream).expires_after(options.idle_timeout);
            auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            (void)read_n;
            if (read_ec == http::error::body_limit || read_ec == http::error::header_limit) {
                http::response<http::string_body> too_large{http::status::payload_too_large, 11};
                too_large.set(http::field::content_type, "text/plain");
                too_large.keep_alive(false);
                too_large.body() = "request too large";
                too_large.prepare_payload();
                beast::get_lowest_layer(stream).expires_after(options.request_timeout);
                co_await http::async_write(stream, too_large, tuple_awaitable);
                co_return;
            }
            if (read_ec) co_return;
            const auto& request = parser.get();
            const auto started = std::chrono::steady_clock::now();
            const FaultRule* fault = draw_fault(request);
            auto reply = co_await answer(request, fault);
            if (!reply) co_return;  // an injected drop, or the server is stopping

            http::response<http::string_body> response;
            response.version(request.version());
            response.result(reply->status);
            response.set(http::field::content_type, reply->content_type);
            response.set(http::field::cache_control, "no-store");
            response.keep_alive(request.keep_alive());
            response.body() = std::move(reply->body);
            response.prepare_payload();
            beast::get_lowest_layer(stream).expires_after(options.request_timeout);
            if (fault && fault->kind == FaultRule::Kind::Cut) {
                co_await write_cut(stream, response);
                log_request(request, *reply, started);
                co_return;
            }
            auto [write_ec, write_n] = co_await http::async_write(stream, response, tuple_awaitable);
            (void)write_n;
            log_request(request, *reply, started);
            if (write_ec || !request.keep_alive()) co_return;
        }
    }

    void log_request(const http::request<http::string_body>& request, const Reply& reply,
                     std::chrono::steady_clock::time_point started) const {
        if (!options.log_requests) return;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        err_line("GATEWAY_REQUEST method={} path={} status={} duration_ms={} device={}",
                 std::string(request.method_string()), loggable(request.target()), reply.status, took.count(),
                 reply.device);
    }

    // The answer's headers and the first half of its body, then the connection closes without
    // a TLS close: the client sees a broken answer to a request that did take effect.
    asio::awaitable<void> write_cut(Stream& stream, const http::response<http::string_body>& response) {
        std::ostringstream whole;
        whole << response;
        std::string text = std::move(whole).str();
        const std::size_t body = response.body().size();
        text.resize(text.size() - std::max<std::size_t>(1, (body + 1) / 2));
        auto part = asio::buffer(text);
        auto [ec, n] = co_await asio::async_write(stream, part, tuple_awaitable);
        (void)ec;
        (void)n;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    }

    // The fault for this request, if one comes up: the first rule for its path whose chance does.
    // Each one that fires is logged, so a soak can count what it injected.
    const FaultRule* draw_fault(const http::request<http::string_body>& request) {
        std::string_view target(request.target().data(), request.target().size());
        if (request.method() != http::verb::post || !known_path(target)) return nullptr;
        for (const auto& rule : options.faults) {
            if (rule.path != target || !std::bernoulli_distribution(rule.chance)(fault_random)) continue;
            if (options.log_requests) err_line("GATEWAY_FAULT path={} fault={}", rule.path, rule.text);
            return &rule;
        }
        return nullptr;
    }

    asio::awaitable<std::optional<Reply>> answer(const http::request<http::string_body>& request,
                                                 const FaultRule* fault) {
        std::string_view target(request.target().data(), request.target().size());
        if (request.method() != http::verb::post) co_return Reply{405, "only POST is served", "text/plain", "-"};
        if (!known_path(target)) co_return Reply{404, "unknown endpoint", "text/plain", "-"};
        if (fault) {
            switch (fault->kind) {
                case FaultRule::Kind::Cut: break;  // handled in full; its answer is cut when written
                case FaultRule::Kind::Drop: co_return std::nullopt;
                case FaultRule::Kind::Status: co_return Reply{fault->value, "injected fault", "text/plain", "-"};
                case FaultRule::Kind::Garbage: co_return Reply{200, "\x01not json{", "application/json", "-"};
                case FaultRule::Kind::Delay: {
                    asio::steady_timer timer(io, std::chrono::milliseconds(fault->value));
                    auto entry = fault_delays.insert(fault_delays.end(), &timer);
                    auto [ec] = co_await timer.async_wait(tuple_awaitable);
                    fault_delays.erase(entry);
                    (void)ec;
                    if (stopped) co_return std::nullopt;
                    break;
                }
            }
        }
        const std::string& body = request.body();
        if (target == path::poll_batch) co_return co_await held_poll(body);
        co_return service.handle(target, body);
    }

    // An empty poll waits until a task or a cancellation for the device arrives, or the hold ends.
    asio::awaitable<std::optional<Reply>> held_poll(const std::string& body) {
        auto poll = service.begin_poll(body);
        if (!poll) co_return refusal_reply(poll.error());
        const auto deadline = std::chrono::steady_clock::now() + options.poll_hold;
        asio::steady_timer timer(io);
        while (!service.poll_should_end(*poll) && std::chrono::steady_clock::now() < deadline) {
            timer.expires_at(deadline);
            auto entry = waiting_polls.insert(waiting_polls.end(), &timer);
            ++held;
            auto [ec] = co_await timer.async_wait(tuple_awaitable);
            --held;
            (void)ec;
            waiting_polls.erase(entry);
            if (stopped) co_return std::nullopt;
        }
        co_return service.offers(*poll);
    }
};

Result<std::unique_ptr<Server>> Server::start(const std::filesystem::path& database, ServerOptions options) {
    QUARVEL_TRY(store, Store::open(database));
    auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
    if (auto listening = impl->listen(); !listening) return fail(std::move(listening).error());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

unsigned short Server::port() const { return impl_->bound_port; }

std::size_t Server::held_polls() const { return impl_->held.load(); }

void Server::stop() { impl_->shutdown(); }

}  // namespace quarvel::gateway
