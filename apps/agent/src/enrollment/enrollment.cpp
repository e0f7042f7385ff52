#include "enrollment/enrollment.hpp"

#include <chrono>
#include <optional>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "config/env.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/build_info/build_info.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"
#include "state/enrollment_state.hpp"
#include "state/state_dir.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view platform_name = "linux";

bool is_loopback_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::name: {
            auto host = to_ascii_lower(url.host());
            return host == "localhost" || host == "127.0.0.1";
        }
        default: return false;
    }
}

// A body shown in a message: invalid UTF-8 sequences become U+FFFD, as a lenient text read does.
std::string body_text(const std::string& body) { return utf8::lossy(body); }

struct Prepared {
    DeviceIdentity identity;
    std::filesystem::path state_dir;
};

Result<Prepared> prepare_identity(std::filesystem::path state_dir) {
    if (auto prepared = prepare_agent_state_dir(state_dir); !prepared) return fail(std::move(prepared).error());
    auto identity = DeviceIdentity::load_or_create(state_dir / device_key_file_name);
    if (!identity) return fail(fmt::format("load device identity: {}", identity.error().message()));
    return Prepared{std::move(*identity), std::move(state_dir)};
}

// POSTs `body` to `url` and decodes the EnrollmentAccepted answer; `rejected` names the
// rejection ("Gateway rejected enrollment", "Gateway rejected enrollment request").
asio::awaitable<Result<protocol::EnrollmentAccepted>> post_enrollment(const EnrollmentClientFactory& build_client,
                                                                      std::string url, std::string body,
                                                                      std::string_view rejected) {
    auto client = build_client();
    if (!client) co_return fail(fmt::format("build enrollment client: {}", client.error()));
    auto response = co_await (*client)->post_json(std::move(url), std::move(body));
    auto contact_failure = [](const TransportError& error) {
        return fmt::format("contact Gateway: {} (transport_kind={})",
                           error.detail.empty() ? "no response" : error.detail, transport_kind(error));
    };
    if (!response) co_return fail(contact_failure(response.error()));
    if (!gateway::is_success(response->status))
        co_return fail(fmt::format("{} ({}): {}", rejected, gateway::status_display(response->status),
                                   body_text(response->body)));
    if (response->body_error) co_return fail(contact_failure(*response->body_error));
    auto accepted = json::decode<protocol::EnrollmentAccepted>(response->body);
    if (!accepted) co_return fail(fmt::format("decode enrollment response: {}", accepted.error()));
    co_return std::move(*accepted);
}

Status store_accepted(const std::filesystem::path& state_dir, const protocol::EnrollmentAccepted& accepted,
                      const std::string& gateway) {
    EnrollmentState state{accepted.device_id.str(), accepted.credential_id, gateway,
                          std::string(build_info::version)};
    return store_state(state_dir / enrollment_file_name, state);
}

Result<std::string> encode_body(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(e.what()));
    }
}

// What an enrollment takes from the settings, copied into the coroutine.
struct Place {
    std::filesystem::path state_dir;
    std::string hostname;

    static Place of(const Settings& settings) { return {agent_state_dir(settings), effective_hostname(settings)}; }
};

asio::awaitable<Status> enroll_at(Place place, std::string gateway_url, std::string enrollment_token,
                                  EnrollmentClientFactory build_client) {
    auto gateway = trim_trailing_slashes(gateway_url);
    if (auto checked = check_enrollment_url(gateway); !checked) co_return fail(std::move(checked).error());

    auto prepared = prepare_identity(std::move(place.state_dir));
    if (!prepared) co_return fail(std::move(prepared).error());

    auto request = prepared->identity.enrollment_request(std::move(enrollment_token), std::move(place.hostname),
                                                         std::string(platform_name),
                                                         std::string(build_info::version));
    if (!request) co_return fail(fmt::format("build enrollment request: {}", request.error().message()));
    auto body = encode_body(request->to_json());
    if (!body) co_return fail(fmt::format("build enrollment request: {}", body.error()));

    auto accepted = co_await post_enrollment(build_client, gateway::endpoint_url(gateway, gateway::path::enroll),
                                             std::move(*body), "Gateway rejected enrollment");
    if (!accepted) co_return fail(std::move(accepted).error());
    if (auto stored = store_accepted(prepared->state_dir, *accepted, gateway); !stored)
        co_return fail(std::move(stored).error());

    out_line("Device ID:\n{}\n\nGateway:\n{}\n", accepted->device_id, gateway);
    co_return Status{};
}

asio::awaitable<Status> request_pending_at(Place place, std::string gateway_url,
                                           EnrollmentClientFactory build_client) {
    auto gateway = trim_trailing_slashes(gateway_url);

    auto prepared = prepare_identity(std::move(place.state_dir));
    if (!prepared) co_return fail(std::move(prepared).error());

    protocol::PendingEnrollmentRequest request{prepared->identity.public_key_hex(), std::move(place.hostname),
                                               std::string(platform_name), std::string(build_info::version)};
    auto body = encode_body(request.to_json());
    if (!body) co_return fail(fmt::format("build enrollment request: {}", body.error()));

    auto accepted =
        co_await post_enrollment(build_client, gateway::endpoint_url(gateway, gateway::path::request_enrollment),
                                 std::move(*body), "Gateway rejected enrollment request");
    if (!accepted) co_return fail(std::move(accepted).error());
    if (auto stored = store_accepted(prepared->state_dir, *accepted, gateway); !stored)
        co_return fail(std::move(stored).error());

    out_line("ENROLLMENT_PENDING device_id={}", accepted->device_id);
    co_return Status{};
}

}  // namespace

EnrollmentClientFactory production_enrollment_client() {
    return [] { return build_http_client(std::chrono::seconds{5}, std::chrono::seconds{15}); };
}

Status check_enrollment_url(std::string_view gateway_url) {
    auto parsed = boost::urls::parse_uri(gateway_url);
    if (!parsed) return fail(fmt::format("invalid Gateway URL: {}", parsed.error().message()));
    const auto& url = *parsed;
    auto scheme = url.scheme_id();
    if ((scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) || !url.has_authority())
        return fail("Gateway URL must be an absolute HTTP or HTTPS URL");
    if (url.host().empty()) return fail("invalid Gateway URL: empty host");
    // The URL grammar allows any digits; a port past 65535 names no server.
    if (url.has_port() && !url.port().empty() && !parse_unsigned_decimal(url.port(), 65535))
        return fail("invalid Gateway URL: invalid port number");
    if (!url.encoded_user().empty() || !url.encoded_password().empty() || url.has_query() || url.has_fragment())
        return fail("Gateway URL must not contain credentials, query, or fragment");
    if (scheme == boost::urls::scheme::http && !is_loopback_host(url))
        return fail("unencrypted enrollment is allowed only on loopback");
    return {};
}

asio::awaitable<Status> enroll(const Settings& settings, std::string gateway_url, std::string enrollment_token,
                               EnrollmentClientFactory build_client) {
    return enroll_at(Place::of(settings), std::move(gateway_url), std::move(enrollment_token), std::move(build_client));
}

asio::awaitable<Status> request_pending_enrollment(const Settings& settings, std::string gateway_url,
                                                   EnrollmentClientFactory build_client) {
    return request_pending_at(Place::of(settings), std::move(gateway_url), std::move(build_client));
}

}  // namespace quarvel::agent
