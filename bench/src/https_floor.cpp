// The floor under the agent's start-up: a program that does nothing but start, load OpenSSL as
// the agent does, and make one HTTPS POST to the Gateway through the system trust store, with
// server name indication and host-name verification, over a blocking socket. It prints
// "ANSWERED {status}" when the status line of the answer has come.
//
//   quarvel-bench-https-floor https://HOST[:PORT]/PATH
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench_support.hpp"

namespace {

using quarvel::bench::die;

[[noreturn]] void die_tls(const std::string& what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    die(what + ": " + reason);
}

struct Url {
    std::string host;
    std::string port = "443";
    std::string path = "/";
};

// Only what the benchmark passes: https, a host name or IPv4 address, an optional port.
Url parse_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) die("URL must start with https://");
    text.remove_prefix(scheme.size());
    Url url;
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) url.path = std::string(text.substr(slash));
    std::string_view authority = text.substr(0, slash);
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        url.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    url.host = std::string(authority);
    if (url.host.empty()) die("URL has no host");
    return url;
}

int connect_to(const Url& url) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0)
        die("resolve " + url.host + ": " + gai_strerror(rc));
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) die("cannot connect to " + url.host + ":" + url.port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: quarvel-bench-https-floor URL");
    const Url url = parse_url(argv[1]);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) die_tls("create TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) die_tls("load the system trust store");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    const int fd = connect_to(url);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) die_tls("create TLS connection");
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    if (SSL_set1_host(ssl, url.host.c_str()) != 1) die_tls("set the expected host name");
    if (SSL_connect(ssl) != 1) die_tls("TLS handshake");

    const std::string body = "{}";
    const std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                                (url.port == "443" ? "" : ":" + url.port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        die_tls("send the request");

    // The status line: "HTTP/1.1 NNN ...".
    std::string head;
    char chunk[512];
    while (head.find("\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) die_tls("read the answer");
        head.append(chunk, static_cast<std::size_t>(n));
    }
    const auto space = head.find(' ');
    if (head.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || head.size() < space + 4)
        die("malformed status line");
    std::printf("ANSWERED %s\n", head.substr(space + 1, 3).c_str());
    std::fflush(stdout);

    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    return 0;
}
