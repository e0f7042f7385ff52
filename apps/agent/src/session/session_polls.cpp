#include "session/session_polls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

PollFailure refused(std::string message) { return {PollFailure::Kind::Rejected, std::move(message)}; }

protocol::AgentTaskPollBatchRequest poll_request(const EnrollmentState& state,
                                                 const protocol::DeviceAccepted& session, std::uint32_t max_tasks) {
    return {state.device_id, session.session_id.str(), session.session_token, max_tasks};
}

}  // namespace

std::uint32_t task_poll_size(std::uint64_t admission_limit, std::uint64_t held_workers) {
    auto free = admission_limit > held_workers ? admission_limit - held_workers : 0;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(free, 1, max_tasks_per_poll));
}

asio::awaitable<Result<std::vector<protocol::TaskOffer>, PollFailure>> poll_task_batch(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session,
    std::uint32_t max_tasks) {
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::poll_batch,
                                             poll_request(state, session, max_tasks).to_json());
    if (!response)
        co_return fail(PollFailure{PollFailure::Kind::Transport,
                                   transport_failure("poll Gateway task batch", response.error())});
    if (!gateway::is_success(response->status))
        co_return fail(refused(
            fmt::format("Gateway task batch poll rejected ({})", gateway::status_display(response->status))));
    auto offers = protocol::parse_task_offers(response->body);
    if (!offers) co_return fail(refused(fmt::format("decode Gateway task batch: {}", offers.error())));
    co_return std::move(*offers);
}

asio::awaitable<Result<std::vector<TaskId>, PollFailure>> poll_task_cancellations(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session) {
    if (!DeviceId::create(state.device_id)) co_return fail(refused("invalid device id in Agent state"));
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::cancellations,
                                             poll_request(state, session, max_tasks_per_poll).to_json());
    if (!response)
        co_return fail(PollFailure{PollFailure::Kind::Transport,
                                   transport_failure("poll Gateway cancellations", response.error())});
    if (!gateway::is_success(response->status))
        co_return fail(refused(
            fmt::format("Gateway cancellation poll rejected ({})", gateway::status_display(response->status))));
    auto ids = protocol::parse_task_ids(response->body);
    if (!ids) co_return fail(refused(fmt::format("decode Gateway cancellations: {}", ids.error())));
    co_return std::move(*ids);
}

}  // namespace quarvel::agent
