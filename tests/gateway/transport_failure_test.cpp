#include <cerrno>

#include <gtest/gtest.h>

#include "gateway/http_client.hpp"

namespace quarvel::agent {
namespace {

using Stage = TransportError::Stage;

TransportError error_of(Stage stage, bool timed_out = false, bool while_connecting = false, int os_error = 0) {
    TransportError e;
    e.stage = stage;
    e.timed_out = timed_out;
    e.timed_out_while_connecting = while_connecting;
    e.os_error = os_error;
    return e;
}

TEST(TransportFailure, KindAndClassFollowTheFirstMatchingRule) {
    struct Case {
        TransportError error;
        const char* kind;
        const char* klass;
    };
    const std::vector<Case> cases = {
        {error_of(Stage::Dns), "dns", "connect_failure"},
        {error_of(Stage::Connect, true, true), "timeout", "connect_timeout"},
        {error_of(Stage::Request, true, false), "timeout", "request_timeout"},
        {error_of(Stage::Body, true, false), "timeout", "request_timeout"},
        {error_of(Stage::Connect), "connect", "connect_failure"},
        {error_of(Stage::Request), "request", "request"},
        {error_of(Stage::Redirect), "redirect", "other"},
        {error_of(Stage::HttpStatus), "http_status", "http_status"},
        {error_of(Stage::Body), "body", "body"},
        {error_of(Stage::Decode), "decode", "decode"},
        {error_of(Stage::Other), "other", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(transport_kind(c.error), c.kind);
        EXPECT_EQ(transport_class(c.error), c.klass);
    }
}

TEST(TransportFailure, FormatsBothTexts) {
    auto refused = error_of(Stage::Connect, false, false, ECONNREFUSED);
    EXPECT_EQ(transport_failure("request authentication challenge", refused),
              "request authentication challenge: transport_kind=connect");
    EXPECT_EQ(control_transport_failure("post task completion", refused),
              "post task completion: transport_class=connect_failure io_kind=ConnectionRefused");
    EXPECT_EQ(control_transport_failure("resume", error_of(Stage::Connect, true, true)),
              "resume: transport_class=connect_timeout io_kind=unavailable");
}

TEST(TransportFailure, IoKindNamesFollowTheErrnoTable) {
    struct Case {
        int os_error;
        const char* name;
    };
    const std::vector<Case> cases = {
        {0, "unavailable"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ECONNRESET, "ConnectionReset"},
        {ECONNABORTED, "ConnectionAborted"},
        {EHOSTUNREACH, "HostUnreachable"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ENETDOWN, "NetworkDown"},
        {ENOTCONN, "NotConnected"},
        {EADDRINUSE, "AddrInUse"},
        {EADDRNOTAVAIL, "AddrNotAvailable"},
        {EPIPE, "BrokenPipe"},
        {ETIMEDOUT, "TimedOut"},
        {EINTR, "Interrupted"},
        {EACCES, "PermissionDenied"},
        {EPERM, "PermissionDenied"},
        {ENOENT, "NotFound"},
        {ENOSPC, "Uncategorized"},
        {EIO, "Uncategorized"},
    };
    for (const auto& c : cases) EXPECT_EQ(io_kind_name(c.os_error), c.name) << "errno " << c.os_error;
}

}  // namespace
}  // namespace quarvel::agent
