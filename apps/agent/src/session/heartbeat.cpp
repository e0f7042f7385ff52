#include "session/heartbeat.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "quarvel/core/event_line.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t no_state_sent = std::numeric_limits<std::uint64_t>::max();

// Every bit set is a value no real state packs to (running never fills all 31 bits).
std::atomic<std::uint64_t> last_execution_heartbeat_state{no_state_sent};

std::uint64_t saturate_u32(std::uint64_t n) { return std::min<std::uint64_t>(n, 0xffffffffu); }

}  // namespace

std::string HeartbeatFailure::message() const {
    switch (kind_) {
        case Kind::Transport: return fmt::format("heartbeat transport_kind={}", transport_kind_);
        case Kind::Rejected: return fmt::format("Gateway heartbeat rejected ({})", gateway::status_display(status_));
        case Kind::InvalidIdentity: return "invalid device id in Agent state";
    }
    return {};
}

std::uint64_t pack_execution_state(bool ready, std::uint64_t running, std::uint64_t queued) {
    constexpr std::uint64_t running_mask = (std::uint64_t{1} << 31) - 1;
    return (ready ? std::uint64_t{1} << 63 : 0) | ((std::min(running, running_mask)) << 32) | saturate_u32(queued);
}

void reset_last_execution_heartbeat_state() { last_execution_heartbeat_state.store(no_state_sent); }

asio::awaitable<Result<void, HeartbeatFailure>> send_heartbeat(HttpClient& client, const EnrollmentState& state,
                                                               const protocol::DeviceAccepted& session,
                                                               ExecutionCounts counts, bool accepting,
                                                               const Clock& clock) {
    auto device_id = DeviceId::create(state.device_id);
    if (!device_id) co_return fail(HeartbeatFailure::invalid_identity());

    const bool ready = accepting && counts.running + counts.queued < counts.admission_limit;
    protocol::HeartbeatRequest request{
        state.device_id,
        session.session_id.str(),
        session.session_token,
        protocol::Heartbeat{std::move(*device_id), clock.now_millis(),
                            protocol::ExecutionStatus{ready, saturate_u32(counts.running), saturate_u32(counts.queued)}},
        state.agent_version};
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::heartbeat, request.to_json());
    if (!response) co_return fail(HeartbeatFailure::transport(transport_kind(response.error())));
    // The status alone decides: a body cut short changes nothing.
    if (!gateway::is_success(response->status)) co_return fail(HeartbeatFailure::rejected(response->status));

    auto packed = pack_execution_state(ready, counts.running, counts.queued);
    if (last_execution_heartbeat_state.exchange(packed) != packed)
        err_line("AGENT_EXECUTION_HEARTBEAT session_id={} ready={} running_tasks={} queued_tasks={}",
                 session.session_id.str(), ready, saturate_u32(counts.running), saturate_u32(counts.queued));
    co_return Result<void, HeartbeatFailure>{};
}

}  // namespace quarvel::agent
