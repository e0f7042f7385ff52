#include "gateway/routing.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace quarvel::agent {
namespace {

namespace ip = boost::asio::ip;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    if (text.empty() || text.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<ip::address> parse_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// Whether the first `bits` bits of the two addresses agree; both of one family.
bool same_network(const ip::address& a, const ip::address& b, unsigned bits) {
    auto compare = [bits](const auto& x, const auto& y) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            const unsigned left = bits > i * 8 ? bits - static_cast<unsigned>(i * 8) : 0;
            if (left == 0) return true;
            const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
            if ((x[i] & mask) != (y[i] & mask)) return false;
        }
        return true;
    };
    if (a.is_v4() && b.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
    if (a.is_v6() && b.is_v6()) return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
    return false;
}

// One NO_PROXY entry split into its host part and an optional port.
struct Entry {
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool valid = true;
};

Entry split_entry(std::string_view token) {
    Entry entry{token, std::nullopt};
    if (token.front() == '[') {
        auto close = token.find(']');
        if (close == std::string_view::npos) return Entry{{}, std::nullopt, false};
        entry.host = token.substr(1, close - 1);
        auto rest = token.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !(entry.port = parse_port(rest.substr(1)))) entry.valid = false;
        }
        return entry;
    }
    // A bare IPv6 address has several colons and no port.
    if (std::count(token.begin(), token.end(), ':') == 1) {
        auto colon = token.find(':');
        entry.host = token.substr(0, colon);
        if (!(entry.port = parse_port(token.substr(colon + 1)))) entry.valid = false;
    }
    return entry;
}

bool entry_matches_address(std::string_view entry, const ip::address& host) {
    unsigned bits = host.is_v4() ? 32 : 128;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto prefix = parse_port(entry.substr(slash + 1));
        if (!prefix || *prefix > bits) return false;
        bits = *prefix;
        entry = entry.substr(0, slash);
    }
    auto address = parse_address(entry);
    return address && same_network(*address, host, bits);
}

bool entry_matches_name(std::string_view entry, const std::string& host) {
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (entry.empty()) return false;
    const std::string name = ascii_lower(entry);
    if (host == name) return true;
    return host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

// Splits "a:b:c..." at its colons, keeping a bracketed part whole.
std::vector<std::string_view> colon_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool bracket = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '[') bracket = true;
        if (i < text.size() && text[i] == ']') bracket = false;
        if (i == text.size() || (text[i] == ':' && !bracket)) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return normalized_host(host);
}

}  // namespace

std::string normalized_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return ascii_lower(host);
}

Result<std::optional<ProxyServer>> https_proxy_from(const ProxyEnvironment& environment) {
    if (!environment.https_proxy || environment.https_proxy->empty()) return std::optional<ProxyServer>{};
    const std::string& name = environment.https_proxy_variable;
    std::string text = *environment.https_proxy;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority() || parsed->host_address().empty())
        return fail(fmt::format("{} is not a proxy URL", name));
    const auto& url = *parsed;
    const std::string scheme = ascii_lower(url.scheme());
    if (scheme != "http") return fail(fmt::format("{}: unsupported proxy scheme {}; only http:// proxies are supported", name, scheme));
    ProxyServer proxy;
    proxy.host = std::string(url.host_address());
    if (url.has_port()) {
        auto port = parse_port(url.port());
        if (!port || *port == 0) return fail(fmt::format("{} has an invalid port", name));
        proxy.port = *port;
    }
    if (url.has_userinfo()) proxy.authorization = "Basic " + base64(std::string(url.user()) + ":" + std::string(url.password()));
    return std::optional<ProxyServer>(std::move(proxy));
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host_text, std::uint16_t port) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!no_proxy.empty() && is_space(no_proxy.front())) no_proxy.remove_prefix(1);
    while (!no_proxy.empty() && is_space(no_proxy.back())) no_proxy.remove_suffix(1);
    if (no_proxy == "*") return true;

    const std::string host = normalized_host(host_text);
    const auto host_address = parse_address(host);
    std::size_t i = 0;
    while (i < no_proxy.size()) {
        if (no_proxy[i] == ',' || is_space(no_proxy[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < no_proxy.size() && no_proxy[end] != ',' && !is_space(no_proxy[end])) ++end;
        const std::string_view token = no_proxy.substr(i, end - i);
        i = end;
        if (token == "*") return true;
        const Entry entry = split_entry(token);
        if (!entry.valid || entry.host.empty() || (entry.port && *entry.port != port)) continue;
        if (host_address ? entry_matches_address(entry.host, *host_address) : entry_matches_name(entry.host, host))
            return true;
    }
    return false;
}

Result<ResolveOverride> parse_resolve_override(std::string_view text) {
    auto fields = colon_fields(text);
    if (fields.size() != 3) return fail(fmt::format("resolve override {}: expected host:port:address", text));
    ResolveOverride entry;
    entry.host = unbracketed(fields[0]);
    auto port = parse_port(fields[1]);
    if (entry.host.empty() || !port) return fail(fmt::format("resolve override {}: expected host:port:address", text));
    entry.port = *port;
    std::string_view addresses = fields[2];
    while (!addresses.empty()) {
        auto comma = addresses.find(',');
        auto address = parse_address(addresses.substr(0, comma));
        if (!address) return fail(fmt::format("resolve override {}: invalid address", text));
        entry.addresses.push_back(*address);
        addresses = comma == std::string_view::npos ? std::string_view{} : addresses.substr(comma + 1);
    }
    if (entry.addresses.empty()) return fail(fmt::format("resolve override {}: no address", text));
    return entry;
}

Result<ConnectToOverride> parse_connect_to(std::string_view text) {
    auto fields = colon_fields(text);
    const auto invalid = fmt::format("connect-to override {}: expected host:port:connect-host:connect-port", text);
    if (fields.size() != 4) return fail(invalid);
    ConnectToOverride entry;
    entry.host = unbracketed(fields[0]);
    entry.connect_host = unbracketed(fields[2]);
    if (!fields[1].empty() && !(entry.port = parse_port(fields[1]))) return fail(invalid);
    if (!fields[3].empty() && !(entry.connect_port = parse_port(fields[3]))) return fail(invalid);
    return entry;
}

}  // namespace quarvel::agent
