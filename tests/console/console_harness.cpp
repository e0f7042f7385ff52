#include "console_harness.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "console/console_server.hpp"

namespace quarvel::agent::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

protocol::DeviceAccepted session(std::string_view id, std::string_view mode, std::string_view token) {
    protocol::DeviceAccepted accepted{*SessionId::create(std::string(id)), std::string(token), 500, 1, std::string(mode)};
    return accepted;
}

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return std::nullopt;
}

namespace {

asio::awaitable<void> serve(std::string bind, std::shared_ptr<const LocalOAuthState> state,
                            std::promise<unsigned short>* bound) {
    auto listener = co_await open_console_listener(bind);
    if (!listener) {
        bound->set_exception(std::make_exception_ptr(std::runtime_error(listener.error())));
        co_return;
    }
    bound->set_value(listener->local_endpoint().port());
    auto served = co_await serve_console(*listener, state);
    (void)served;
}

}  // namespace

ConsoleUnderTest::ConsoleUnderTest(std::shared_ptr<LocalOAuthState> state, std::string bind) : state_(state) {
    std::promise<unsigned short> bound;
    auto port = bound.get_future();
    asio::co_spawn(asio::make_strand(io_), serve(std::move(bind), std::move(state), &bound), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = port.get();
}

ConsoleUnderTest::~ConsoleUnderTest() { stop(); }

void ConsoleUnderTest::stop() {
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    // A peer lookup that ends after its answer was written still holds work on `io_` until its
    // thread lets go: the lookups' threads are joined here, while `io_` is alive, rather than
    // whenever the test lets go of the state.
    if (state_->peer_lookups) state_->peer_lookups = std::make_shared<BlockingPool>(2);
}

Reply ConsoleUnderTest::exchange(std::string_view raw) const { return exchange_many(raw, 1).front(); }

std::vector<Reply> ConsoleUnderTest::exchange_many(std::string_view raw, std::size_t count) const {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // A safety net against a hung server; no test waits for it.
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code error;
    asio::write(socket, asio::buffer(raw.data(), raw.size()), error);
    boost::beast::flat_buffer buffer;
    std::vector<Reply> replies;
    while (replies.size() < count) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        http::read(socket, buffer, parser, error);
        Reply reply;
        if (error) {
            reply.closed = true;
        } else {
            const auto& response = parser.get();
            reply.status = response.result_int();
            for (const auto& field : response)
                reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            reply.body = response.body();
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

Reply ConsoleUnderTest::get(std::string_view target, std::string_view host) const {
    std::string raw = fmt::format("GET {} HTTP/1.1\r\n", target);
    if (!host.empty()) raw += fmt::format("Host: {}\r\n", host);
    raw += "Connection: close\r\n\r\n";
    return exchange(raw);
}

Reply ConsoleUnderTest::post_form(std::string_view target, std::string_view body, std::string_view host,
                                  std::string_view content_type) const {
    std::string raw = fmt::format("POST {} HTTP/1.1\r\n", target);
    if (!host.empty()) raw += fmt::format("Host: {}\r\n", host);
    raw += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", content_type, body.size());
    raw += body;
    return exchange(raw);
}

std::string form_encode(std::string_view value) {
    std::string encoded;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            encoded += static_cast<char>(c);
        else if (c == ' ')
            encoded += '+';
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

}  // namespace quarvel::agent::testing
