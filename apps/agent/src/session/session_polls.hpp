// The two polls the run loop makes on every pass of a session: task cancellations and a
// batch of task offers. Each fails in one of two classes, because the loop treats a
// transport failure (maybe passing) differently from a refusal (the session is unusable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_client.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

struct PollFailure {
    enum class Kind { Transport, Rejected };
    Kind kind = Kind::Rejected;
    std::string message;

    bool is_transport() const { return kind == Kind::Transport; }
};

// At most this many offers (or cancellations) are asked for at once.
inline constexpr std::uint32_t max_tasks_per_poll = 64;

// The number of offers to ask for: free admission slots, clamped to 1..64.
std::uint32_t task_poll_size(std::uint64_t admission_limit, std::uint64_t held_workers);

// POST "/v3/device/tasks/poll-batch". Transport: "poll Gateway task batch: transport_kind={}"
// (also for a 2xx answer whose body did not arrive whole); refused: "Gateway task batch poll
// rejected ({status})" whatever its body, or "decode Gateway task batch: {}" for a body that is
// not an array of separable elements. At most `max_tasks` elements are read; an element that
// is not a valid offer comes back as an unreadable entry instead of refusing the batch.
boost::asio::awaitable<Result<protocol::OfferBatch, PollFailure>> poll_task_batch(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session,
    std::uint32_t max_tasks);

// POST "/v3/device/tasks/cancellations" asking for up to 64 ids. Transport: "poll Gateway
// cancellations: transport_kind={}"; refused: "invalid device id in Agent state",
// "Gateway cancellation poll rejected ({status})" or "decode Gateway cancellations: {}".
boost::asio::awaitable<Result<std::vector<TaskId>, PollFailure>> poll_task_cancellations(
    HttpClient& client, const EnrollmentState& state, const protocol::DeviceAccepted& session);

}  // namespace quarvel::agent
