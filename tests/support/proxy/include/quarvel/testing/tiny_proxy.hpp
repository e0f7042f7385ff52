// tinyproxy, the real HTTP proxy, run for one test on a free 127.0.0.1 port with a generated
// configuration: it tunnels CONNECT to any port and logs every request to a file.
//
//   if (!TinyProxy::available()) GTEST_SKIP() << TinyProxy::missing_message();
//   TinyProxy proxy;
//   options.proxy.https_proxy = proxy.url();
//   ... proxy.log() contains "CONNECT localhost:PORT" ...
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarvel::testing {

class TinyProxy {
public:
    struct Options {
        // When set, the proxy demands Basic credentials ("user", "password").
        std::optional<std::pair<std::string, std::string>> basic_auth;
    };

    // The tinyproxy program, when installed (scripts/bootstrap installs it).
    static std::optional<std::filesystem::path> program();
    static bool available() { return program().has_value(); }
    static std::string missing_message();

    TinyProxy();
    explicit TinyProxy(Options options);  // aborts when the proxy does not come up
    ~TinyProxy();                         // stops the proxy
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The proxy's log so far.
    std::string log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::testing
