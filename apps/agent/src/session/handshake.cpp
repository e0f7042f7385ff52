#include "session/handshake.hpp"

#include <fmt/format.h>

#include "components/hello_components.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

ConnectOutcome failed(std::string message) { return {ConnectOutcome::Failed{std::move(message)}}; }

}  // namespace

Result<protocol::DeviceHello> hello_from(const EnrollmentState& state, const std::filesystem::path& component_root,
                                         std::string hostname) {
    auto device_id = DeviceId::create(state.device_id);
    if (!device_id) return fail("enrollment state contains an invalid device id");
    QUARVEL_TRY(components, hello_capabilities(component_root));
    return protocol::DeviceHello{std::move(*device_id),          std::move(hostname),
                                 "linux",                        state.agent_version,
                                 std::move(components.capabilities), std::move(components.tool_routes)};
}

asio::awaitable<ConnectOutcome> connect_once_with_hello(HttpClient& client, const EnrollmentState& state,
                                                        const DeviceIdentity& identity, protocol::DeviceHello hello) {
    // Built before the await: g++ cannot keep a braced list of literals across a suspension.
    json::Json challenge_body{{"device_id", hello.device_id.str()}};
    auto challenge_response =
        co_await post_to_gateway(client, state.gateway, gateway::path::challenge, challenge_body);
    if (!challenge_response)
        co_return failed(transport_failure("request authentication challenge", challenge_response.error()));
    if (!gateway::is_success(challenge_response->status))
        co_return failed(
            fmt::format("Gateway challenge rejected ({})", gateway::status_display(challenge_response->status)));
    if (challenge_response->body_error)
        co_return failed(transport_failure("request authentication challenge", *challenge_response->body_error));
    auto challenge = json::decode<protocol::AuthenticationChallenge>(challenge_response->body);
    if (!challenge) co_return failed(fmt::format("decode authentication challenge: {}", challenge.error()));

    auto proof = identity.prove(hello.device_id.str(), hello.agent_version, challenge->nonce);
    json::Json body{{"hello", hello.to_json()}, {"proof", proof.to_json()}};
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::connect, body);
    if (!response) co_return failed(transport_failure("connect Agent to Gateway", response.error()));

    const auto status = response->status;
    if (status == 401) {
        // The body is shown as text; bytes that are not UTF-8 become U+FFFD.
        auto text = utf8::lossy(response->body);
        if (text.find("not been approved") != std::string::npos || text.find("not approved") != std::string::npos)
            co_return ConnectOutcome{ConnectOutcome::NotApproved{}};
        co_return failed(
            fmt::format("Gateway rejected Agent authentication ({}): {}", gateway::status_display(status), text));
    }
    if (!gateway::is_success(status))
        co_return failed(fmt::format("Gateway rejected Agent connection ({}): {}", gateway::status_display(status),
                                     utf8::lossy(response->body)));
    if (response->body_error) co_return failed(transport_failure("connect Agent to Gateway", *response->body_error));
    auto accepted = json::decode<protocol::DeviceAccepted>(response->body);
    if (!accepted) co_return failed(fmt::format("decode Gateway connection response: {}", accepted.error()));
    co_return ConnectOutcome{ConnectOutcome::Accepted{std::move(*accepted)}};
}

asio::awaitable<ConnectOutcome> connect_once(HttpClient& client, const EnrollmentState& state,
                                             const DeviceIdentity& identity,
                                             const std::filesystem::path& component_root, std::string hostname) {
    auto hello = hello_from(state, component_root, std::move(hostname));
    if (!hello) co_return failed(std::move(hello).error());
    co_return co_await connect_once_with_hello(client, state, identity, std::move(*hello));
}

}  // namespace quarvel::agent
