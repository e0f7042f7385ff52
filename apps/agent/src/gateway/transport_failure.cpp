// Classifies a transport failure for log lines: the short kind used by the handshake,
// heartbeats and polls, and the class plus I/O kind used by delivery and reconciliation.
#include "gateway/transport_failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace quarvel::agent {

using Stage = TransportError::Stage;

std::string transport_kind(const TransportError& error) {
    if (error.stage == Stage::Dns) return "dns";
    if (error.timed_out) return "timeout";
    switch (error.stage) {
        case Stage::Connect: return "connect";
        case Stage::Request: return "request";
        case Stage::Redirect: return "redirect";
        case Stage::HttpStatus: return "http_status";
        case Stage::Body: return "body";
        case Stage::Decode: return "decode";
        case Stage::Dns:
        case Stage::Other: break;
    }
    return "other";
}

std::string transport_failure(std::string_view label, const TransportError& error) {
    return fmt::format("{}: transport_kind={}", label, transport_kind(error));
}

std::string transport_class(const TransportError& error) {
    if (error.timed_out) return error.timed_out_while_connecting ? "connect_timeout" : "request_timeout";
    switch (error.stage) {
        // A failed name lookup is part of establishing the connection.
        case Stage::Dns:
        case Stage::Connect: return "connect_failure";
        case Stage::Request: return "request";
        case Stage::HttpStatus: return "http_status";
        case Stage::Body: return "body";
        case Stage::Decode: return "decode";
        case Stage::Redirect:
        case Stage::Other: break;
    }
    return "other";
}

std::string control_transport_failure(std::string_view label, const TransportError& error) {
    return fmt::format("{}: transport_class={} io_kind={}", label, transport_class(error),
                       io_kind_name(error.os_error));
}

std::string io_kind_name(int os_error) {
    switch (os_error) {
        case 0: return "unavailable";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOENT: return "NotFound";
        default: return "Uncategorized";
    }
}

}  // namespace quarvel::agent
