// Claiming a batch of task offers: each offer is authorized (or its recorded local decision
// applied), held offers are reported as waiting for local approval, the session is recorded
// before any acceptance, and the Gateway is told which tasks the agent accepts and rejects.
// Only the tasks whose acceptance the Gateway confirmed are handed back to the run loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/local_approval_broker.hpp"
#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "config/timing.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/protocol/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// What claiming needs, all owned by the run loop. The kernel is handed to the blocking pool
// for single authorization calls while the loop's coroutine waits, so it has one user at a time.
struct ClaimContext {
    HttpClient& client;
    const EnrollmentState& state;                     // device id, Gateway origin
    const protocol::SessionCredentials& credentials;  // the current session's
    AgentKernel& kernel;
    SharedApprovalBroker& broker;
    const OfferContext& offers;                       // write roots, blocked commands, component root
    std::filesystem::path history_path;               // <state dir>/accepted-sessions.json
    BlockingPool& pool;
    const Clock& clock;
    // The number of offers the poll asked for: offers past it are left untouched (neither
    // accepted, rejected nor held), so the Gateway offers them again.
    std::uint32_t max_tasks = std::numeric_limits<std::uint32_t>::max();
    // Tasks that still have a worker here: offered again, they are left untouched.
    std::set<TaskId> running = {};
};

// The task ids of the run loop's unfinished workers (TaskWorkers::unfinished()), for
// ClaimContext::running.
std::set<TaskId> running_task_ids(const std::map<std::string, std::vector<protocol::TaskCheckpoint>>& unfinished);

// The rejection code of a batch element that could not be read as an offer but names its task.
inline constexpr std::string_view kInvalidTaskOffer = "invalid_task_offer";

// Claims the entries of `batch` in order and returns the tasks whose acceptance the Gateway
// confirmed, in offer order. Only the first `max_tasks` entries are looked at; a task id that
// is running here or came earlier in the batch is left untouched; an unreadable entry naming
// its task id is rejected with "invalid_task_offer", one without an id is only logged.
// Fails, with nothing accepted or rejected posted, on an invalid device id ("invalid device id
// in Agent state"), a poisoned broker ("local approval state is poisoned"), an authorization
// error, a failed local-approval-wait post or a failed session record. A local decision
// consumed by a batch that then fails is given back (its broker entry and kernel approval are
// kept), so it decides the task when the Gateway offers it again. Failed acceptance or
// rejection posts are written to stderr and do not fail the batch.
// Pass the batch by std::move of a named value (g++ 12 copies a by-value temporary bytewise).
boost::asio::awaitable<Result<std::vector<ClaimedTask>>> claim_task_batch(ClaimContext& context,
                                                                          protocol::OfferBatch batch);
// The same for a batch of readable offers.
boost::asio::awaitable<Result<std::vector<ClaimedTask>>> claim_task_batch(ClaimContext& context,
                                                                          std::vector<protocol::TaskOffer> offers);

// POSTs `body` to the Gateway origin (trailing "/" removed) followed by `path`. Errors:
// "send task update: transport_kind={kind}" and "Gateway rejected task update ({status}): {body}".
boost::asio::awaitable<Status> post_task_update(HttpClient& client, std::string_view gateway, std::string_view path,
                                                json::Json body);

// POSTs the session credentials plus `rejected` to "/v3/device/tasks/rejected".
boost::asio::awaitable<Status> post_task_rejected(HttpClient& client, const EnrollmentState& state,
                                                  const protocol::SessionCredentials& credentials,
                                                  const protocol::TaskRejected& rejection);

}  // namespace quarvel::agent
