#include "console/console_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "config/clock_wait.hpp"
#include "console/peer_origin.hpp"
#include "console/router.hpp"
#include "quarvel/core/event_line.hpp"
#include "scheduler/async_semaphore.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The runtime beneath a strand, so that connections get strands of their own instead of
// queueing on the caller's.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor();
    return executor;
}

// What a request that could not be read is told before the connection closes; nothing for
// a client that went away or ran out of time.
std::optional<ConsoleResponse> refusal_for(const boost::system::error_code& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return plain_text(431, "Request Header Fields Too Large");
    if (error == http::error::body_limit) return plain_text(413, "Payload Too Large");
    const boost::system::error_code end = http::error::end_of_stream;
    if (error.category() == end.category() && error != end && error != http::error::partial_message)
        return plain_text(400, "Bad Request");
    return std::nullopt;
}

constexpr std::string_view msg_task_peer = "本机控制台只接受本机用户在浏览器中的操作，不接受 Agent 任务发来的请求。";
constexpr std::string_view msg_unknown_peer = "无法确认此请求来自本机用户，已拒绝。";

// The request's path for an event line: only when it is short and plain, since it comes from
// whoever asks.
std::string_view loggable_path(const ConsoleRequest& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const auto path = target.substr(0, target.find('?'));
    const bool plain = !path.empty() && path.size() <= 64 && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_';
    });
    return plain ? path : std::string_view("-");
}

// Who the connection's client is, looked up on the console's own blocking threads.
asio::awaitable<PeerVerdict> classify_peer(const LocalOAuthState& state, const tcp::socket& socket) {
    boost::system::error_code local_error, remote_error;
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error) {
        PeerVerdict unknown;
        unknown.error = "the connection's ends: " + (local_error ? local_error : remote_error).message();
        co_return unknown;
    }
    auto lookup = [scope = state.task_scope, local, remote] { return classify_console_peer(scope, local, remote); };
    co_return co_await run_blocking(*state.peer_lookups, std::move(lookup));
}

// The answer to a request from a task, or from a client the console cannot place: refused
// whatever it asks, said on stderr without anything the request carried but its path.
ConsoleResponse refuse_peer(const PeerVerdict& verdict, const ConsoleRequest& request) {
    const auto path = loggable_path(request);
    if (verdict.kind == ConsolePeer::Task) {
        err_line("AGENT_LOCAL_CONSOLE_REFUSED peer=task pid={} uid={} path={}",
                 verdict.pid ? std::to_string(*verdict.pid) : std::string("-"),
                 verdict.uid ? std::to_string(*verdict.uid) : std::string("-"), path);
        return local_error_page(403, msg_task_peer);
    }
    err_line("AGENT_LOCAL_CONSOLE_REFUSED peer=unknown path={} error={}", path, verdict.error);
    return local_error_page(403, msg_unknown_peer);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const LocalOAuthState> state,
                                       SemaphoreUnit slot) {
    const auto& limits = state->limits;
    beast::tcp_stream stream(std::move(socket));
    // Enough for one whole request within the limits; the parser refuses anything beyond.
    beast::flat_buffer buffer(limits.header_limit + limits.body_limit + 1024);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.header_limit);
        parser.body_limit(limits.body_limit);
        // One deadline for the idle time before a request and the whole request itself.
        stream.expires_after(state->timing.console_request_limit);
        auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_error) {
            if (auto refusal = refusal_for(read_error)) {
                forbid_framing(*refusal);
                refusal->keep_alive(false);
                refusal->prepare_payload();
                stream.expires_after(state->timing.console_response_limit);
                co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
        // Handlers are bounded by the runtime client's limits, not by the client's pace.
        stream.expires_never();
        const auto& request = parser.get();
        // Asked once the request is in hand, so that a client that sends and goes at once is
        // looked up while its socket can still be found.
        const auto peer = co_await classify_peer(*state, stream.socket());
        ConsoleResponse response;
        if (peer.kind == ConsolePeer::Person)
            response = co_await route_console_request(*state, request);
        else
            response = refuse_peer(peer, request);
        forbid_framing(response);
        const bool keep_alive = request.keep_alive();
        response.keep_alive(keep_alive);
        response.prepare_payload();
        stream.expires_after(state->timing.console_response_limit);
        auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (write_error || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    slot.reset();
}

// Accept failures that a full descriptor table or a client's reset cause; accepting resumes
// after a short pause instead of ending the console.
bool transient_accept_error(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
        return true;
    default:
        return false;
    }
}

Result<std::pair<std::string, std::string>> split_bind(std::string_view bind) {
    const auto colon = bind.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string_view host = bind.substr(0, colon);
    std::string_view port = bind.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size()) return fail("invalid port value");
    return std::pair{std::string(host), std::string(port)};
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> open_console_listener(std::string bind) {
    auto executor = co_await asio::this_coro::executor;
    const auto failed = [&bind](std::string_view error) {
        return fail(fmt::format("bind local OAuth helper {}: {}", bind, error));
    };
    auto parts = split_bind(bind);
    if (!parts) co_return failed(parts.error());
    tcp::resolver resolver(executor);
    const auto& [host, port] = *parts;
    auto [resolve_error, resolved] =
        co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return failed(resolve_error.message());

    std::string last_error = "could not resolve to any address";
    for (const auto& entry : resolved) {
        tcp::acceptor listener(executor);
        boost::system::error_code error;
        listener.open(entry.endpoint().protocol(), error);
        if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) listener.bind(entry.endpoint(), error);
        if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
        if (!error) co_return std::move(listener);
        last_error = error.message();
    }
    co_return failed(last_error);
}

asio::awaitable<Status> serve_console(tcp::acceptor& listener, const std::shared_ptr<const LocalOAuthState>& state) {
    const auto executor = co_await asio::this_coro::executor;
    const auto runtime = unstranded(executor);
    const std::chrono::milliseconds accept_retry_pause{100};
    auto slots = AsyncSemaphore::create(state->limits.max_connections);
    for (;;) {
        // At the limit, further clients wait in the kernel's backlog until a slot frees.
        auto [wait_error, slot] = co_await slots->async_acquire(asio::as_tuple(asio::use_awaitable));
        if (wait_error) co_return fail(fmt::format("local OAuth helper failed: {}", wait_error.message()));
        asio::any_io_executor connection_executor = asio::make_strand(runtime);
        auto [accept_error, socket] =
            co_await listener.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
        if (accept_error) {
            if (!transient_accept_error(accept_error))
                co_return fail(fmt::format("local OAuth helper failed: {}", accept_error.message()));
            co_await wait_for(*state->clock, accept_retry_pause);
            continue;
        }
        asio::co_spawn(connection_executor, serve_connection(std::move(socket), state, std::move(slot)), asio::detached);
    }
}

asio::awaitable<void> serve_local_oauth(std::string bind, std::shared_ptr<const LocalOAuthState> state) {
    Status outcome;
    auto listener = co_await open_console_listener(bind);
    if (!listener) {
        outcome = fail(std::move(listener).error());
    } else {
        out_line("AGENT_LOCAL_OAUTH_READY bind={}", bind);
        outcome = co_await serve_console(*listener, state);
    }
    if (!outcome) err_line("Agent local OAuth helper stopped: {}", outcome.error());
}

void spawn_loopback_console(const asio::any_io_executor& executor, const LoopbackConsoleInputs& inputs) {
    auto state = std::make_shared<LocalOAuthState>();
    state->device_id = inputs.enrollment.device_id;
    state->gateway_origin = trim_trailing_slashes(inputs.enrollment.gateway);
    // Read once here rather than per page view: it may read a file, and it does not change
    // while the agent runs.
    state->host_name = effective_hostname(inputs.settings);
    state->sessions = inputs.sessions;
    state->broker = inputs.broker;
    state->client = inputs.client;
    state->clock = inputs.clock;
    state->timing = inputs.timing;
    state->task_scope = TaskScope::of_this_process(inputs.settings.systemd_exec_pid);
    std::string bind = inputs.settings.local_auth_bind;
    std::shared_ptr<const LocalOAuthState> shared = std::move(state);
    asio::co_spawn(asio::make_strand(unstranded(executor)), serve_local_oauth(std::move(bind), std::move(shared)),
                   asio::detached);
}

}  // namespace quarvel::agent
