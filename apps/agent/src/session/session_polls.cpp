#include "session/session_polls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

PollFailure refused(std::string message) { return {PollFailure::Kind::Rejected, std::move(message)}; }

// No answer, or a 2xx answer whose body did not arrive whole: the exchange failed in transit.
PollFailure transport(const char* label, const TransportError& error) {
    return {PollFailure::Kind::Transport, transport_failure(label, error)};
}

protocol::AgentTaskPollBatchRequest poll_request(const EnrollmentState& state,
                                                 const protocol::DeviceAccepted& session, std::uint32_t max_tasks) {
    return {state.device_id, session.session_id.str(), session.session_token, max_tasks};
}

}  // namespace

std::uint32_t task_poll_size(std::uint64_t admission_limit, std::uint64_t held_workers) {
    auto free = admission_limit > held_workers ? admission_limit - held_workers : 0;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(free, 1, max_tasks_per_poll));
}

asio::awaitable<Result<protocol::OfferBatch, PollFailure>> poll_task_batch(HttpClient& client,
                                                                         const EnrollmentState& state,
                                                                         const protocol::DeviceAccepted& session,
                                                                         std::uint32_t max_tasks) {
    constexpr const char* label = "poll Gateway task batch";
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::poll_batch,
                                             poll_request(state, session, max_tasks).to_json());
    if (!response) co_return fail(transport(label, response.error()));
    if (!gateway::is_success(response->status))
        co_return fail(refused(
            fmt::format("Gateway task batch poll rejected ({})", gateway::status_display(response->status))));
    if (response->body_error) co_return fail(transport(label, *response->body_error));
    auto offers = protocol::parse_offer_batch(response->body, max_tasks);
    if (!offers) co_return fail(refused(fmt::format("decode Gateway task batch: {}", offers.error())));
    co_return std::move(*offers);
}

asio::awaitable<Result<std::vector<TaskId>, PollFailure>> poll_task_cancellations(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session) {
    if (!DeviceId::create(state.device_id)) co_return fail(refused("invalid device id in Agent state"));
    auto response = co_await post_to_gateway(client, state.gateway, gateway::path::cancellations,
                                             poll_request(state, session, max_tasks_per_poll).to_json());
    constexpr const char* label = "poll Gateway cancellations";
    if (!response) co_return fail(transport(label, response.error()));
    if (!gateway::is_success(response->status))
        co_return fail(refused(
            fmt::format("Gateway cancellation poll rejected ({})", gateway::status_display(response->status))));
    if (response->body_error) co_return fail(transport(label, *response->body_error));
    auto ids = protocol::parse_task_ids(response->body);
    if (!ids) co_return fail(refused(fmt::format("decode Gateway cancellations: {}", ids.error())));
    co_return std::move(*ids);
}

}  // namespace quarvel::agent
