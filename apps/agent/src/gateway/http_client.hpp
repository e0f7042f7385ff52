// The HTTPS client every Gateway request goes through: HTTP/1.1 with Boost.Beast over OpenSSL,
// run as coroutines on the awaiting caller's own execution context, with a keep-alive pool of
// connections per origin and context. A transfer that produced an HTTP status of any value is
// a response, even when its body could not be read whole (see HttpResponse::body_error); only
// a transfer without a status is a TransportError.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/proxy_environment.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The largest answer body read. Every Gateway answer is a small JSON document; anything larger
// is a fault, and ends the transfer as a body TransportError instead of filling the memory.
inline constexpr std::size_t max_response_body = std::size_t{16} << 20;

// Why a transfer produced no response, or no whole body, in enough detail for both failure
// formatters.
struct TransportError {
    enum class Stage { Dns, Connect, Request, Redirect, HttpStatus, Body, Decode, Other };
    Stage stage = Stage::Other;
    bool timed_out = false;                  // the request or connection timed out
    bool timed_out_while_connecting = false;
    int os_error = 0;                        // errno of the first OS-level cause, 0 when none
    std::string detail;                      // the library's own message, diagnostics only
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;  // empty when body_error is set
    // Set when the status arrived but the body did not arrive whole (cut short, past
    // max_response_body, timed out): where the status alone decides, the answer stands; a
    // caller that needs the body fails with this error; a body shown in a message reads as empty.
    std::optional<TransportError> body_error = std::nullopt;
};

// "dns", "timeout", "connect", "request", "redirect", "http_status", "body", "decode", "other"
std::string transport_kind(const TransportError& error);
// "{label}: transport_kind={kind}"
std::string transport_failure(std::string_view label, const TransportError& error);
// "connect_timeout", "request_timeout", "connect_failure", "request", "http_status", "body",
// "decode", "other"
std::string transport_class(const TransportError& error);
// "{label}: transport_class={class} io_kind={io_kind}"
std::string control_transport_failure(std::string_view label, const TransportError& error);
// The name of the I/O error kind of an errno value; 0 gives "unavailable".
std::string io_kind_name(int os_error);

struct HttpClientOptions {
    // Milliseconds, so tests can use short limits; production passes whole seconds.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{15000};
    // https:// requests go through this proxy (CONNECT) unless its NO_PROXY list exempts the
    // host; plain http:// requests always go direct. The process's variables unless replaced.
    ProxyEnvironment proxy = ProxyEnvironment::of_process();
    // Test-only: an extra CA file trusted besides the system store, curl-style
    // "host:port:address" resolve overrides and "host:port:connect-host:connect-port"
    // connect-to overrides. No environment variable or flag sets these.
    std::optional<std::string> extra_ca_file;
    std::vector<std::string> resolve_overrides;
    std::vector<std::string> connect_to;
};

namespace detail {
class HttpEngine;
}

// Shared by many coroutines at once, on any threads; thread-safe. Destroying the client
// completes every transfer still in flight with a TransportError (stage Other); destroy it
// before the execution contexts its transfers run on.
class HttpClient {
public:
    explicit HttpClient(std::shared_ptr<detail::HttpEngine> engine);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with "Content-Type: application/json" to `url`. Runs on the awaiting
    // coroutine's execution context and completes on its executor. Cancelling the awaiting
    // operation (for example the losing side of `||`) aborts the transfer, which then ends as
    // a TransportError; its connection is closed, not kept.
    boost::asio::awaitable<Result<HttpResponse, TransportError>> post_json(std::string url,
                                                                           std::string body);

    const HttpClientOptions& options() const;

private:
    std::shared_ptr<detail::HttpEngine> engine_;
};

// Fails with "build HTTP client: {error}" (an unreadable extra CA file, a malformed proxy
// variable or override).
Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds request_timeout);
Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientOptions options);

}  // namespace quarvel::agent
