#include "delivery/restart_reconciliation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/clock_wait.hpp"
#include "delivery/session_history.hpp"
#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

using Sessions = std::vector<SessionId>;

asio::awaitable<Status> store_history(const RestartContext& context, const Sessions& sessions) {
    auto store = [&context, &sessions] { return store_session_history(context.history_path, sessions); };
    co_return co_await run_blocking(*context.pool, std::move(store));
}

// Drops every occurrence of `session` from the list and stores what is left.
asio::awaitable<Status> settle(const RestartContext& context, Sessions& remaining, const SessionId& session) {
    std::erase(remaining, session);
    co_return co_await store_history(context, remaining);
}

// Declares a previous session with no checkpoints: none of its tasks will report from here.
// `refusal` names the declaration in the failure a refusing Gateway causes.
asio::awaitable<Status> declare_without_checkpoints(const RestartContext& context, const SessionId& session,
                                                    const char* refusal) {
    const std::vector<protocol::TaskCheckpoint> no_checkpoints;
    auto answer = co_await send_resume_declaration(*context.client, context.state, context.session, session,
                                                   no_checkpoints);
    if (!answer) co_return fail(std::move(answer).error());
    if (!gateway::is_success(answer->status))
        co_return fail(fmt::format("{} for previous session {} ({}): {}", refusal, session,
                                   gateway::status_display(answer->status), answer->body));
    co_return Status{};
}

// What one orphan declaration worker hands back; `crash` is set when it threw.
struct OrphanOutcome {
    std::optional<Result<ResumeAnswer>> answer;
    std::string crash;
};

// The worker owns copies of everything it uses, so stopping the reconciliation never leaves
// it holding references into a finished frame.
asio::awaitable<OrphanOutcome> declare_orphan(std::shared_ptr<HttpClient> client, EnrollmentState state,
                                              protocol::DeviceAccepted session, SessionId orphan) {
    const std::vector<protocol::TaskCheckpoint> no_checkpoints;
    auto answer = co_await send_resume_declaration(*client, state, session, orphan, no_checkpoints);
    co_return OrphanOutcome{std::move(answer), {}};
}

// Eight workers and the channel their outcomes arrive on. Shared with the workers'
// completion handlers, which may run after the reconciliation has stopped waiting.
struct OrphanBatch {
    using Channel = asio::experimental::channel<void(boost::system::error_code, std::size_t, OrphanOutcome)>;

    explicit OrphanBatch(const asio::any_io_executor& executor) : outcomes(executor, orphan_declaration_batch) {}

    void stop_unfinished() {
        for (std::size_t i = 0; i < orphan_declaration_batch; ++i)
            if (!finished[i]) signals[i].emit(asio::cancellation_type::terminal);
    }

    std::array<asio::cancellation_signal, orphan_declaration_batch> signals;
    std::array<bool, orphan_declaration_batch> finished{};
    Channel outcomes;
};

// Stops every unfinished worker when the reconciliation leaves the batch early, by error or by
// being stopped itself.
struct StopUnfinished {
    std::shared_ptr<OrphanBatch> batch;
    ~StopUnfinished() { batch->stop_unfinished(); }
};

// Declares eight orphan sessions at once and handles each outcome as it arrives. Successes are
// settled (and stored) one by one; the first failure in arrival order is returned after all
// workers have finished.
asio::awaitable<Status> declare_orphan_batch(const RestartContext& context, const Sessions& batch_sessions,
                                             Sessions& remaining, RestartReconciliation& counts) {
    auto executor = co_await asio::this_coro::executor;
    auto batch = std::make_shared<OrphanBatch>(executor);
    const StopUnfinished guard{batch};
    for (std::size_t i = 0; i < batch_sessions.size(); ++i) {
        auto worker = declare_orphan(context.client, context.state, context.session, batch_sessions[i]);
        auto done = [batch, i](std::exception_ptr crashed, OrphanOutcome outcome) {
            batch->finished[i] = true;
            if (crashed) {
                try {
                    std::rethrow_exception(crashed);
                } catch (const std::exception& e) {
                    outcome.crash = e.what();
                } catch (...) {
                    outcome.crash = "unknown exception";
                }
            }
            // The channel holds one slot per worker, so this never has to wait.
            batch->outcomes.try_send(boost::system::error_code{}, i, std::move(outcome));
        };
        asio::co_spawn(executor, std::move(worker), asio::bind_cancellation_slot(batch->signals[i].slot(), done));
    }

    std::optional<std::string> noted;
    auto note = [&noted](std::string error) {
        if (!noted) noted = std::move(error);
    };
    for (std::size_t received = 0; received < batch_sessions.size(); ++received) {
        auto [index, outcome] = co_await batch->outcomes.async_receive(asio::use_awaitable);
        if (context.hooks.interrupted()) co_return fail(reconciliation_interrupted);
        context.hooks.mark_progress();
        const auto& orphan = batch_sessions[index];
        if (!outcome.answer) {
            note(fmt::format("restart orphan reconciliation worker failed: {}", outcome.crash));
        } else if (!*outcome.answer) {
            note(fmt::format("restart orphan reconciliation transport failed for previous session {}: {}", orphan,
                             outcome.answer->error()));
        } else if (!gateway::is_success((*outcome.answer)->status)) {
            note(fmt::format("restart orphan reconciliation rejected for previous session {} ({})", orphan,
                             gateway::status_display((*outcome.answer)->status)));
        } else {
            if (auto stored = co_await settle(context, remaining, orphan); !stored) co_return stored;
            ++counts.sessions;
        }
    }
    if (noted) co_return fail(std::move(*noted));
    co_return Status{};
}

// Recovers one stored group with the reconciliation's hooks and counts its records; true when
// the Gateway took a declaration of its session, false when it refused every resume and the
// records were resolved one by one.
asio::awaitable<Result<bool>> recover_records_of(const RestartContext& context,
                                                 const std::vector<PendingCompletion>& group,
                                                 RestartReconciliation& counts) {
    const RecoveryContext recovery{*context.client, context.state, context.session, context.pending_root,
                                   *context.pool};
    auto records = group;
    auto recovered = co_await recover_pending_completion_group(recovery, std::move(records), context.hooks);
    if (!recovered) co_return fail(std::move(recovered).error());
    counts.recovered_completions += group.size();
    co_return *recovered;
}

// The same, for a group that settles its session: the session counts too.
asio::awaitable<Result<bool>> recover_group(const RestartContext& context,
                                            const std::vector<PendingCompletion>& group,
                                            RestartReconciliation& counts) {
    auto recovered = co_await recover_records_of(context, group, counts);
    if (recovered) ++counts.sessions;
    co_return recovered;
}

asio::awaitable<std::optional<Result<RestartReconciliation>>> reconcile_for_race(const RestartContext& context) {
    co_return co_await reconcile_restart_sessions(context);
}

asio::awaitable<std::optional<Result<std::size_t>>> declare_for_race(const RestartContext& context,
                                                                      const UnfinishedTasks& unfinished) {
    co_return co_await declare_settled_sessions(context, unfinished);
}

asio::awaitable<std::optional<Result<bool>>> finished_for_race(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return Result<bool>{true};
}

// Sends a heartbeat on every tick; returns only when one fails, with "{label} heartbeat
// failed: {}".
asio::awaitable<std::string> keep_session_alive(Millis period, const KeepaliveHeartbeat& heartbeat,
                                                const RecoveryHooks& hooks, const char* label) {
    const Clock& clock = hooks.clock ? *hooks.clock : *system_clock();
    const auto start = clock.steady_now();
    auto next = start + period;
    for (;;) {
        // Cancelled: the race is over and the keepalive is abandoned; it must not count as a result.
        if (!co_await wait_until(clock, next)) throw boost::system::system_error(asio::error::operation_aborted);
        // Missed ticks are skipped: the next tick is the first grid point after now.
        const auto elapsed = clock.steady_now() - start;
        next = start + period * (elapsed / period + 1);
        hooks.mark_progress();
        auto sent = co_await heartbeat();
        if (!sent) co_return fmt::format("{} heartbeat failed: {}", label, sent.error());
    }
}

// Runs `work` while the keepalive heartbeats go out. The losing side is cancelled: a failed
// heartbeat aborts the requests in flight.
template <class T>
asio::awaitable<Result<T>> race_keepalive(asio::awaitable<std::optional<Result<T>>> work, Millis period,
                                          const KeepaliveHeartbeat& heartbeat, const RecoveryHooks& hooks,
                                          const char* label) {
    using namespace asio::experimental::awaitable_operators;
    auto keepalive = keep_session_alive(period, heartbeat, hooks, label);
    auto race = std::move(work) || std::move(keepalive);
    auto winner = co_await std::move(race);
    if (auto* finished = std::get_if<0>(&winner)) co_return std::move(**finished);
    co_return fail(std::move(std::get<1>(winner)));
}

// The stored records one load reads, grouped by session, with the count of files after them.
struct LoadedGroups {
    PendingGroups groups;
    std::size_t waiting = 0;
};

asio::awaitable<Result<LoadedGroups>> load_groups(const RestartContext& context) {
    auto load_records = [root = context.pending_root] { return load_pending_completions(root); };
    auto loaded = co_await run_blocking(*context.pool, std::move(load_records));
    if (!loaded) co_return fail(std::move(loaded).error());
    co_return LoadedGroups{group_pending_completions(std::move(loaded->records)), loaded->waiting};
}

// The stored records grouped by session, then the session history, in that order.
struct JournalAndHistory {
    PendingGroups groups;
    std::size_t waiting = 0;  // journal files not read
    Sessions history;
};

asio::awaitable<Result<JournalAndHistory>> load_journal_and_history(const RestartContext& context) {
    auto loaded = co_await load_groups(context);
    if (!loaded) co_return fail(std::move(loaded).error());

    auto load_history = [path = context.history_path] { return load_session_history(path); };
    auto history = co_await run_blocking(*context.pool, std::move(load_history));
    if (!history) co_return fail(std::move(history).error());
    co_return JournalAndHistory{std::move(loaded->groups), loaded->waiting, std::move(*history)};
}

// A journal longer than one load is delivered a load at a time before the history is walked:
// until the last files are read, any listed session may have outcomes among them, and
// declaring it without them would tell the Gateway those tasks are lost. Each successful
// recovery removes every record it loaded, so the journal shrinks with every round.
asio::awaitable<Status> recover_oversized_journal(const RestartContext& context, PendingGroups& groups,
                                                  std::size_t waiting, RestartReconciliation& counts) {
    while (waiting > 0) {
        for (const auto& [key, group] : groups) {
            if (context.hooks.interrupted()) co_return fail(reconciliation_interrupted);
            context.hooks.mark_progress();
            if (auto recovered = co_await recover_records_of(context, group, counts); !recovered)
                co_return fail(std::move(recovered).error());
        }
        auto loaded = co_await load_groups(context);
        if (!loaded) co_return fail(std::move(loaded).error());
        groups = std::move(loaded->groups);
        waiting = loaded->waiting;
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<RestartReconciliation>> reconcile_restart_sessions(const RestartContext& context) {
    auto loaded = co_await load_journal_and_history(context);
    if (!loaded) co_return fail(std::move(loaded).error());
    RestartReconciliation counts;
    if (auto drained = co_await recover_oversized_journal(context, loaded->groups, loaded->waiting, counts); !drained)
        co_return fail(std::move(drained).error());
    const auto& groups = loaded->groups;
    std::set<std::string> listed;
    for (const auto& session : loaded->history) listed.insert(session.str());
    Sessions remaining = std::move(loaded->history);

    const auto& hooks = context.hooks;
    const auto& current = context.session.session_id;
    while (!remaining.empty()) {
        if (hooks.interrupted()) co_return fail(reconciliation_interrupted);
        hooks.mark_progress();

        // Only a run of eight orphans at the head of the list is declared concurrently.
        Sessions batch;
        for (const auto& session : remaining) {
            if (batch.size() == orphan_declaration_batch || session == current || groups.contains(session.str()))
                break;
            batch.push_back(session);
        }
        if (batch.size() == orphan_declaration_batch) {
            auto declared = co_await declare_orphan_batch(context, batch, remaining, counts);
            if (!declared) co_return fail(std::move(declared).error());
            continue;
        }

        const SessionId first = remaining.front();
        if (first == current) {
            // The Gateway knows its own session; its stored records follow in completion recovery.
            if (auto stored = co_await settle(context, remaining, first); !stored) co_return fail(stored.error());
            hooks.mark_progress();
            continue;
        }
        if (const auto group = groups.find(first.str()); group != groups.end()) {
            auto recovered = co_await recover_group(context, group->second, counts);
            if (!recovered) co_return fail(std::move(recovered).error());
            // Records settled one by one after a refused resume say nothing of the session's
            // tasks that died here without an outcome: until the session is declared, the
            // Gateway holds them as running for good. A refusal leaves it listed, now an orphan.
            if (!*recovered) {
                if (auto declared =
                        co_await declare_without_checkpoints(context, first, "restart orphan reconciliation rejected");
                    !declared)
                    co_return fail(std::move(declared).error());
            }
        } else {
            if (auto declared =
                    co_await declare_without_checkpoints(context, first, "restart orphan reconciliation rejected");
                !declared)
                co_return fail(std::move(declared).error());
            ++counts.sessions;
        }
        if (auto stored = co_await settle(context, remaining, first); !stored) co_return fail(stored.error());
        hooks.mark_progress();
    }

    // Stored outcomes of sessions the history never listed (it was lost, or they predate it).
    for (const auto& [key, group] : groups) {
        if (listed.contains(key) || key == current.str()) continue;
        if (hooks.interrupted()) co_return fail(reconciliation_interrupted);
        hooks.mark_progress();
        // Not listed: its other tasks, if any, were never remembered, so nothing is declared.
        if (auto recovered = co_await recover_group(context, group, counts); !recovered)
            co_return fail(std::move(recovered).error());
        hooks.mark_progress();
    }
    co_return counts;
}

asio::awaitable<Result<std::size_t>> declare_settled_sessions(const RestartContext& context,
                                                              const UnfinishedTasks& unfinished) {
    // Running tasks are taken before the journal is read, so a task is either still running
    // or has its record loaded by now: no session with an outcome on its way is declared.
    auto loaded = co_await load_journal_and_history(context);
    if (!loaded) co_return fail(std::move(loaded).error());
    // Files not read may hold any session's outcomes: nothing is declared until they are delivered.
    if (loaded->waiting > 0) co_return std::size_t{0};
    const auto& groups = loaded->groups;
    Sessions remaining = loaded->history;

    std::size_t declared = 0;
    for (const auto& session : loaded->history) {
        const auto key = session.str();
        if (session == context.session.session_id || unfinished.contains(key) || groups.contains(key)) continue;
        if (context.hooks.interrupted()) co_return fail(reconciliation_interrupted);
        if (auto sent = co_await declare_without_checkpoints(context, session, "settled session declaration rejected");
            !sent)
            co_return fail(std::move(sent).error());
        if (auto stored = co_await settle(context, remaining, session); !stored) co_return fail(stored.error());
        context.hooks.mark_progress();
        ++declared;
    }
    co_return declared;
}

asio::awaitable<Result<RestartReconciliation>> reconcile_restart_sessions_with_keepalive(
    const RestartContext& context, Millis period, const KeepaliveHeartbeat& heartbeat) {
    // Named first: g++ 12 mis-copies a temporary passed by value into a coroutine call.
    auto reconciliation = reconcile_for_race(context);
    co_return co_await race_keepalive(std::move(reconciliation), period, heartbeat, context.hooks,
                                      "restart reconciliation");
}

asio::awaitable<Result<std::size_t>> declare_settled_sessions_with_keepalive(const RestartContext& context,
                                                                             const UnfinishedTasks& unfinished,
                                                                             Millis period,
                                                                             const KeepaliveHeartbeat& heartbeat) {
    auto declaration = declare_for_race(context, unfinished);
    co_return co_await race_keepalive(std::move(declaration), period, heartbeat, context.hooks,
                                      "session history relief");
}

asio::awaitable<Status> run_with_keepalive(asio::awaitable<void> work, Millis period,
                                           const KeepaliveHeartbeat& heartbeat, const RecoveryHooks& hooks,
                                           const char* label) {
    auto ran = co_await race_keepalive(finished_for_race(std::move(work)), period, heartbeat, hooks, label);
    if (!ran) co_return fail(std::move(ran).error());
    co_return Status{};
}

}  // namespace quarvel::agent
