#include "config/isolation.hpp"

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "config/env.hpp"
#include "quarvel/core/identifiers.hpp"

namespace quarvel::agent {

#ifndef QUARVEL_GATEWAY_ORIGIN
#error "QUARVEL_GATEWAY_ORIGIN must be defined by the build"
#endif

std::string_view dedicated_gateway_origin() { return QUARVEL_GATEWAY_ORIGIN; }

namespace vavu_isolation {
namespace {

constexpr std::string_view state_message = "Vavu Agent state must be an absolute path under a quarvel-next directory";
constexpr std::string_view origin_message = "Vavu Agent Gateway must be the dedicated HTTPS Vavu origin";

bool state_dir_ok(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    bool under_next = false;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        auto component = path.substr(pos, end - pos);
        if (component == "..") return false;
        if (component == "quarvel-next") under_next = true;
        pos = end + 1;
    }
    return under_next;
}

struct SocketAddress {
    boost::asio::ip::address ip;
    unsigned port = 0;
};

// "a.b.c.d:port" or "[v6]:port", as a socket address is written.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (port.empty() || port.front() == '+') return std::nullopt;
    auto port_value = parse_unsigned_decimal(port, 65535);
    if (!port_value) return std::nullopt;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    if (text.front() == '[' && !ip.is_v6()) return std::nullopt;
    return SocketAddress{ip, static_cast<unsigned>(*port_value)};
}

std::string_view origin_host() {
    static const std::string host = [] {
        auto origin = boost::urls::parse_uri(dedicated_gateway_origin());
        if (!origin || origin->host().empty()) abort_with("the dedicated Gateway origin must be an absolute URL");
        return to_ascii_lower(origin->host());
    }();
    return host;
}

bool is_dedicated_origin(const boost::urls::url_view& url) {
    if (url.scheme_id() != boost::urls::scheme::https) return false;
    if (!url.has_authority() || url.host_type() != boost::urls::host_type::name) return false;
    if (to_ascii_lower(url.host()) != origin_host()) return false;
    // An empty port or the scheme's default port counts as none.
    if (url.has_port() && !url.port().empty()) {
        auto port = parse_unsigned_decimal(url.port(), 65535);
        if (!port || *port != 443 || url.port().front() == '+') return false;
    }
    if (url.encoded_path() != "" && url.encoded_path() != "/") return false;
    if (url.has_query() || url.has_fragment()) return false;
    if (!url.encoded_user().empty() || !url.encoded_password().empty()) return false;
    return true;
}

}  // namespace

Status validate(std::string_view gateway_url, std::string_view agent_namespace, std::string_view state_dir,
                std::string_view bind) {
    if (agent_namespace != required_namespace) return fail("Vavu Agent namespace missing or mismatched");
    if (!state_dir_ok(state_dir)) return fail(std::string(state_message));
    if (bind != required_bind) return fail("Vavu Agent local OAuth bind must be exclusively 127.0.0.1:28789");
    auto address = parse_socket_address(bind);
    if (!address) return fail("Vavu Agent OAuth bind is invalid");
    if (!address->ip.is_v4() || address->ip.to_v4() != boost::asio::ip::address_v4::loopback() ||
        address->port != 28789)
        return fail("Vavu Agent OAuth must use isolated IPv4 loopback");
    auto url = boost::urls::parse_uri(gateway_url);
    if (!url) return fail("Vavu Agent Gateway URI is invalid");
    if (!is_dedicated_origin(*url)) return fail(std::string(origin_message));
    return {};
}

}  // namespace vavu_isolation

Status ensure_vavu_agent_isolation(std::string_view gateway_url, const Settings& settings) {
    if (!settings.state_dir) return fail("Vavu Agent requires an explicitly configured independent state directory");
    return vavu_isolation::validate(gateway_url, settings.agent_namespace, *settings.state_dir,
                                    settings.local_auth_bind);
}

}  // namespace quarvel::agent
