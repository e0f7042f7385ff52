// After a start, the sessions of the previous process whose tasks may have died with it: every
// session in the history is settled in turn. One with stored outcomes is recovered like any
// stored group; every other one, an orphan, is declared to the Gateway with a resume that lists
// no checkpoints, so the Gateway can end its tasks. Each settled session leaves the history at
// once, so an interrupted reconciliation resumes where it stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "delivery/completion_recovery.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/progress.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// At most this many orphan declarations are in flight, and only when this many lead the list.
inline constexpr std::size_t orphan_declaration_batch = 8;

struct RestartContext {
    // Shared, because each concurrent orphan declaration holds its own copies.
    std::shared_ptr<HttpClient> client;
    EnrollmentState state;
    protocol::DeviceAccepted session;  // the session now open
    std::filesystem::path history_path;
    std::filesystem::path pending_root;
    std::shared_ptr<BlockingPool> pool;
    RecoveryHooks hooks;  // progress timestamp, shutdown flag and clock
};

struct RestartReconciliation {
    std::uint64_t sessions = 0;               // sessions settled
    std::uint64_t recovered_completions = 0;  // stored records recovered along the way
};

// Settles the history, then the stored groups of sessions that are neither listed nor current.
// Groups of the current session are left for the completion recovery that follows.
boost::asio::awaitable<Result<RestartReconciliation>> reconcile_restart_sessions(const RestartContext& context);

// During a long run the history only grows: each session that accepted a task joins it, and
// only a restart settles it. Declares, as orphans, the listed sessions other than the current
// one that have no task still running here and no stored outcome (their tasks all delivered,
// or lost to this run), each leaving the list once the Gateway took its declaration. Sessions
// with stored outcomes stay for the completion recovery and the next start. Returns how many
// sessions were declared; stops at the first failure, leaving the rest listed.
boost::asio::awaitable<Result<std::size_t>> declare_settled_sessions(const RestartContext& context,
                                                                     const UnfinishedTasks& unfinished);

// One heartbeat reporting the agent as not ready; its failure text on failure.
using KeepaliveHeartbeat = std::function<boost::asio::awaitable<Status>()>;

// Runs the reconciliation while a heartbeat goes out every `period` (missed ticks skipped). A
// failed heartbeat stops the reconciliation (requests in flight are abandoned, orphan
// declarations stopped) and gives "restart reconciliation heartbeat failed: {}".
boost::asio::awaitable<Result<RestartReconciliation>> reconcile_restart_sessions_with_keepalive(
    const RestartContext& context, Millis period, const KeepaliveHeartbeat& heartbeat);

// declare_settled_sessions with the same keepalive; a failed heartbeat gives "session history
// relief heartbeat failed: {}".
boost::asio::awaitable<Result<std::size_t>> declare_settled_sessions_with_keepalive(const RestartContext& context,
                                                                                    const UnfinishedTasks& unfinished,
                                                                                    Millis period,
                                                                                    const KeepaliveHeartbeat& heartbeat);

// Runs `work` with the same keepalive; a failed heartbeat abandons the work and gives
// "{label} heartbeat failed: {}".
boost::asio::awaitable<Status> run_with_keepalive(boost::asio::awaitable<void> work, Millis period,
                                                  const KeepaliveHeartbeat& heartbeat, const RecoveryHooks& hooks,
                                                  const char* label);

}  // namespace quarvel::agent
