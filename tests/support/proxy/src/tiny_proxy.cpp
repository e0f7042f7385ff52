#include "quarvel/testing/tiny_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quarvel/testing/process.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace quarvel::testing {
namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "TinyProxy: %s\n", message.c_str());
    std::abort();
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago.
unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        die("cannot find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

struct TinyProxy::Impl {
    TempDir dir{"quarvel-tinyproxy"};
    unsigned short port = 0;
    std::unique_ptr<ChildProcess> process;
};

std::optional<std::filesystem::path> TinyProxy::program() {
    for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
        if (::access(candidate, X_OK) == 0) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

std::string TinyProxy::missing_message() {
    return "tinyproxy is not installed (scripts/bootstrap installs it); the proxy tests need a real proxy";
}

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

TinyProxy::TinyProxy(Options options) : impl_(std::make_unique<Impl>()) {
    auto binary = program();
    if (!binary) die(missing_message());
    impl_->port = free_port();
    // No ConnectPort line: CONNECT is allowed to every port.
    std::string config = "Port " + std::to_string(impl_->port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
                         "LogLevel Connect\nLogFile \"" + (impl_->dir / "tinyproxy.log").string() +
                         "\"\nPidFile \"" + (impl_->dir / "tinyproxy.pid").string() + "\"\nDisableViaHeader Yes\n";
    if (options.basic_auth) config += "BasicAuth " + options.basic_auth->first + " " + options.basic_auth->second + "\n";
    write_file(impl_->dir / "tinyproxy.conf", config);
    ProcessOptions process_options;
    process_options.kill_after = std::chrono::minutes{10};
    impl_->process = std::make_unique<ChildProcess>(
        *binary, std::vector<std::string>{"-d", "-c", (impl_->dir / "tinyproxy.conf").string()}, process_options);
    // Start-up takes milliseconds; the limit only keeps a broken installation from hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (!accepts_connections(impl_->port)) {
        if (std::chrono::steady_clock::now() > limit)
            die("tinyproxy did not listen on port " + std::to_string(impl_->port) + ": " + impl_->process->err_so_far());
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

TinyProxy::~TinyProxy() {
    if (impl_ && impl_->process) {
        impl_->process->send_signal(SIGTERM);
        impl_->process->wait();
    }
}

unsigned short TinyProxy::port() const { return impl_->port; }

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string TinyProxy::log() const { return read_file(impl_->dir / "tinyproxy.log"); }

}  // namespace quarvel::testing
