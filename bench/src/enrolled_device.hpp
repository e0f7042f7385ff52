// What a harness that speaks to the Gateway as an enrolled device starts with: the settings
// and state directory of an enrolled agent (from its environment, as the agent reads them),
// its device key and enrollment record, the runtime HTTP client the run loop builds, and the
// agent's own connect (hello, challenge, signed proof), so a harness is authenticated exactly
// as the agent is and follows the agent when its client or handshake changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bench_support.hpp"
#include "config/settings.hpp"
#include "gateway/http_client.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/protocol/records.hpp"
#include "session/handshake.hpp"
#include "state/enrollment_state.hpp"
#include "state/state_dir.hpp"

namespace quarvel::bench {

struct EnrolledDevice {
    agent::Settings settings = agent::Settings::from_environment();
    std::filesystem::path state_dir = agent::agent_state_dir(settings);
    std::optional<agent::DeviceIdentity> identity;
    agent::EnrollmentState enrollment;
    std::shared_ptr<agent::HttpClient> client;

    EnrolledDevice() {
        auto loaded_identity = agent::DeviceIdentity::load_or_create(state_dir / agent::device_key_file_name);
        if (!loaded_identity) die("load device identity: " + loaded_identity.error().message());
        identity.emplace(std::move(*loaded_identity));
        auto loaded = agent::load_enrollment(state_dir / agent::enrollment_file_name);
        if (!loaded || !*loaded) die("the state directory holds no enrollment; enroll the agent first");
        enrollment = std::move(**loaded);
        // The run loop's own client settings: connect 3 s, total 5 s, the system trust store.
        auto built = agent::build_http_client(std::chrono::seconds(3), std::chrono::seconds(5));
        if (!built) die(built.error());
        client = std::move(*built);
    }

    protocol::SessionCredentials credentials(const protocol::DeviceAccepted& session) const {
        return protocol::SessionCredentials{enrollment.device_id, session.session_id.str(), session.session_token};
    }

    boost::asio::awaitable<protocol::DeviceAccepted> connect() {
        const auto components = agent::component_root(settings);
        auto hostname = agent::effective_hostname(settings);
        auto outcome = co_await agent::connect_once(*client, enrollment, *identity, components, std::move(hostname));
        if (!outcome.accepted()) die("connect: " + (outcome.failed() ? outcome.failed()->message : "not approved"));
        co_return outcome.accepted()->session;
    }
};

}  // namespace quarvel::bench
