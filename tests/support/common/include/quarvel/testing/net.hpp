// Loopback helpers for provoking network failures.
#pragma once

namespace quarvel::testing {

// A 127.0.0.1 port that was just bound and closed, so a connection to it is refused.
unsigned short refused_port();

// A 127.0.0.1 listener that never accepts: the kernel completes TCP connections, but nothing
// is ever read or answered (a TLS handshake to it stalls).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace quarvel::testing
