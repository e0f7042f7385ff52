// One heartbeat: tells the Gateway the session is alive and how busy the agent is, and notes
// on standard error whenever the reported execution state changes.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

class HeartbeatFailure {
public:
    enum class Kind { Transport, Rejected, InvalidIdentity };

    static HeartbeatFailure transport(std::string transport_kind) {
        return HeartbeatFailure(Kind::Transport, std::move(transport_kind), 0);
    }
    static HeartbeatFailure rejected(unsigned status) { return HeartbeatFailure(Kind::Rejected, {}, status); }
    static HeartbeatFailure invalid_identity() { return HeartbeatFailure(Kind::InvalidIdentity, {}, 0); }

    Kind kind() const { return kind_; }
    // The transport kind text ("dns", "timeout", ...) of a Transport failure.
    const std::string& transport_kind() const { return transport_kind_; }
    unsigned status() const { return status_; }
    // "heartbeat transport_kind={kind}", "Gateway heartbeat rejected ({status})",
    // "invalid device id in Agent state"
    std::string message() const;

private:
    HeartbeatFailure(Kind kind, std::string transport_kind, unsigned status)
        : kind_(kind), transport_kind_(std::move(transport_kind)), status_(status) {}
    Kind kind_;
    std::string transport_kind_;
    unsigned status_;
};

// What the scheduler says at the moment of the heartbeat.
struct ExecutionCounts {
    std::uint64_t running = 0;
    std::uint64_t queued = 0;
    std::uint64_t admission_limit = 0;
};

// Ready when `accepting` and running + queued is below the admission limit. The body is
// never read. On success the state is compared with the last one sent by this process.
boost::asio::awaitable<Result<void, HeartbeatFailure>> send_heartbeat(HttpClient& client,
                                                                      const EnrollmentState& state,
                                                                      const protocol::DeviceAccepted& session,
                                                                      ExecutionCounts counts, bool accepting,
                                                                      const Clock& clock);

// The state packed as the process-wide "last heartbeat" value: ready in bit 63, running in
// bits 32-62, queued in bits 0-31 (each saturated).
std::uint64_t pack_execution_state(bool ready, std::uint64_t running, std::uint64_t queued);

// Forgets the last state sent, so the next successful heartbeat logs its state (tests).
void reset_last_execution_heartbeat_state();

}  // namespace quarvel::agent
