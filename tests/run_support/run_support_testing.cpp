/*
 * Bounded waits and raw socket plumbing for tests that use real threads and real descriptors. An
 * IoThread runs an io_context on a thread of its own and waits for it at destruction, while
 * eventually() polls from the test's side until a condition turns true. DatagramReceiver gets its
 * descriptor from bind_datagram(), and the bound_ flag set right after that decides whether
 * receive() and drain() touch the socket at all.
 */
#include "run_support_testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <thread>

#include "quarvel/core/event_line.hpp"

namespace quarvel::agent::run_testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

IoThread::IoThread(boost::asio::io_context& io)
    : io_(io), done_(std::async(std::launch::async, [&io] { io.run(); })) {}

IoThread::~IoThread() {
    // Without the stop, the wait below would block for as long as a handler or timer is still
    // pending. The io_context must outlive this object.
    if (done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.stop();
    done_.wait();
}

bool IoThread::finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
}

namespace {

// Returns a descriptor the caller must close, or -1 with nothing left open.
int bind_datagram(const char* name, std::size_t size, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (size + offset > sizeof(address.sun_path)) {
        ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path + offset, name, size);
    // The kernel reads an abstract name's extent from this length alone, so a 3-byte name counts 1
    // + 3 bytes after the offset. A path counts one more byte for its closing zero instead.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + size + (abstract ? 0 : 1));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

DatagramReceiver DatagramReceiver::at_path(const std::string& path) {
    DatagramReceiver receiver(bind_datagram(path.data(), path.size(), false));
    receiver.bound_ = receiver.fd_ >= 0;
    return receiver;
}

DatagramReceiver DatagramReceiver::abstract(const std::string& name) {
    DatagramReceiver receiver(bind_datagram(name.data(), name.size(), true));
    receiver.bound_ = receiver.fd_ >= 0;
    return receiver;
}

DatagramReceiver::DatagramReceiver(DatagramReceiver&& other) noexcept : fd_(other.fd_), bound_(other.bound_) {
    // Leaves the source without a descriptor, so only the new owner closes it.
    other.fd_ = -1;
    other.bound_ = false;
}

DatagramReceiver::~DatagramReceiver() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DatagramReceiver::receive(std::chrono::milliseconds limit) {
    if (!bound_) return std::nullopt;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[512];
    // A datagram longer than the buffer is cut to 512 bytes, and an empty one comes back as an
    // empty string, not as nothing.
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::size_t DatagramReceiver::drain() {
    std::size_t count = 0;
    char buffer[512];
    while (bound_ && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

}  // namespace quarvel::agent::run_testing
