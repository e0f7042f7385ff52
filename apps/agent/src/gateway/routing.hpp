// Where a Gateway request's connection goes: through the HTTPS proxy named by the environment
// unless NO_PROXY exempts the host, and, in tests only, to the addresses the resolve and
// connect-to overrides name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/proxy_environment.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// An HTTP proxy that tunnels HTTPS with CONNECT.
struct ProxyServer {
    std::string host;  // a name, or an IP literal without brackets
    std::uint16_t port = 1080;
    std::optional<std::string> authorization;  // the Proxy-Authorization value; holds credentials
};

// The proxy for https:// requests, or none when the variable is unset or empty. A value
// without a scheme is an http:// proxy, and one without a port uses 1080, as with libcurl.
// The error names the variable but never repeats its value, which may carry credentials.
Result<std::optional<ProxyServer>> https_proxy_from(const ProxyEnvironment& environment);

// Whether a request to `host` (a name, or an IP literal without brackets) at `port` goes
// around the proxy under the NO_PROXY list `no_proxy`: "*" alone exempts every host; entries
// are separated by commas or white space; a name matches itself and every name below it
// (a leading or trailing dot is ignored), case-insensitively; an IP entry matches the same
// address, or with "/bits" every address of that network; "name:port", "v4:port" and
// "[v6]:port" match only at that port.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// "host:port:address[,address...]" (IPv6 addresses may be bracketed).
struct ResolveOverride {
    std::string host;
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses;
};
Result<ResolveOverride> parse_resolve_override(std::string_view text);

// "host:port:connect-host:connect-port"; an empty host or port matches any, an empty
// connect-host or connect-port keeps the original.
struct ConnectToOverride {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string connect_host;
    std::optional<std::uint16_t> connect_port;
};
Result<ConnectToOverride> parse_connect_to(std::string_view text);

// A-Z lowered; a trailing dot removed.
std::string normalized_host(std::string_view host);

}  // namespace quarvel::agent
