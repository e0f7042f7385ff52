// One connection attempt to the Gateway: the device hello (rebuilt every attempt, so that
// components installed or removed in between are announced), the challenge, the signed
// proof and the connect request, ending in one of three outcomes.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_client.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

struct ConnectOutcome {
    struct Accepted {
        protocol::DeviceAccepted session;
    };
    // Known to the Gateway, waiting for an operator's approval.
    struct NotApproved {};
    struct Failed {
        std::string message;
    };
    std::variant<Accepted, NotApproved, Failed> value;

    const Accepted* accepted() const { return std::get_if<Accepted>(&value); }
    bool not_approved() const { return std::holds_alternative<NotApproved>(value); }
    const Failed* failed() const { return std::get_if<Failed>(&value); }
};

// The hello for this device: its id, the capabilities and tool routes of the components
// installed under `component_root` plus the built-in echo, the host name, "linux" and the
// record's agent version.
Result<protocol::DeviceHello> hello_from(const EnrollmentState& state, const std::filesystem::path& component_root,
                                         std::string hostname);

boost::asio::awaitable<ConnectOutcome> connect_once_with_hello(HttpClient& client, const EnrollmentState& state,
                                                               const DeviceIdentity& identity,
                                                               protocol::DeviceHello hello);

// hello_from, then connect_once_with_hello; a hello failure is Failed with its text.
boost::asio::awaitable<ConnectOutcome> connect_once(HttpClient& client, const EnrollmentState& state,
                                                    const DeviceIdentity& identity,
                                                    const std::filesystem::path& component_root,
                                                    std::string hostname);

}  // namespace quarvel::agent
