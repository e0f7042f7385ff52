// Stands in for systemd's notification socket: a Unix datagram socket the test binds, at a
// path or, for a name starting with "@", in the abstract namespace.
//
//   NotifySocket socket((dir / "notify.sock").string());
//   ... run the agent with NOTIFY_SOCKET=socket.name() and WATCHDOG_USEC ...
//   EXPECT_EQ(socket.receive(), "WATCHDOG=1");
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quarvel::testing {

class NotifySocket {
public:
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), std::min(name_.size(), sizeof address.sun_path - 1));
        if (name_.front() == '@') address.sun_path[0] = '\0';
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
        timeval timeout{10, 0};  // a safety net for receive(), not a measurement
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, or "" after ten seconds without one.
    std::string receive() const {
        char buffer[256];
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Whether no datagram is waiting, without blocking.
    bool empty() const {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }
    // Drops what is waiting, so that the next receive() gets a datagram sent from now on.
    void drain() const {
        char buffer[256];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace quarvel::testing
