#include "run/run_agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "admission/local_approval_broker.hpp"
#include "admission/claiming.hpp"
#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "command_guard/command_guard.hpp"
#include "config/clock_wait.hpp"
#include "config/security_mode.hpp"
#include "console/console_server.hpp"
#include "delivery/completion_recovery.hpp"
#include "delivery/journal_names.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery/restart_reconciliation.hpp"
#include "delivery/session_history.hpp"
#include "execution/process_cancellation.hpp"
#include "execution/task_worker.hpp"
#include "identity/device_identity.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/platform/io.hpp"
#include "run/backoff.hpp"
#include "run/cancellation_signals.hpp"
#include "runtime/blocking_pool.hpp"
#include "run/loop_wait.hpp"
#include "run/shutdown_signal.hpp"
#include "run/transport_streak.hpp"
#include "run/watchdog.hpp"
#include "scheduler/capacity_events.hpp"
#include "scheduler/resource_domain.hpp"
#include "session/handshake.hpp"
#include "session/heartbeat.hpp"
#include "session/session_polls.hpp"
#include "session/session_store.hpp"
#include "state/enrollment_state.hpp"
#include "state/state_dir.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;

std::uint64_t saturate_u32(std::uint64_t n) { return std::min<std::uint64_t>(n, 0xffffffffu); }

// Start-up step 3: the stored record, else token or pending enrollment, then the record again.
asio::awaitable<Result<EnrollmentState>> obtain_enrollment(const RunRequest& request, const RunEnvironment& env,
                                                           const std::filesystem::path& enrollment_path) {
    auto loaded = load_enrollment(enrollment_path);
    if (!loaded) co_return fail(std::move(loaded).error());
    if (*loaded) co_return std::move(**loaded);
    Status enrolled;
    if (request.token)
        enrolled = co_await enroll(env.settings, request.gateway_url, *request.token, env.enrollment_client);
    else
        enrolled = co_await request_pending_enrollment(env.settings, request.gateway_url, env.enrollment_client);
    if (!enrolled) co_return fail(std::move(enrolled).error());
    auto reloaded = load_enrollment(enrollment_path);
    if (!reloaded) co_return fail(std::move(reloaded).error());
    if (!*reloaded) co_return fail("Agent enrollment state is unavailable after enrollment");
    co_return std::move(**reloaded);
}

// Why a served session ended; decides what the end of the session does.
enum class SessionEnd {
    Lost,                   // the session-lost flag: reconnect
    ClaimFailed,            // claiming failed: reconnect, without the in-flight line
    DrainHeartbeatFailed,   // the heartbeat on entering the drain failed: stop
    Drained,                // draining finished: `run` returns success
};

// Per-session state, reset when a session starts.
struct SessionState {
    explicit SessionState(protocol::DeviceAccepted session) : accepted(std::move(session)) {}

    protocol::DeviceAccepted accepted;
    SteadyTime started{};
    Interval heartbeat;
    Interval recovery;
    bool draining = false;
    bool lost = false;
    TransportStreak streak;
};

// The run loop: owns every per-run object created at start-up and the connection loop.
class RunLoop {
public:
    RunLoop(RunRequest request, RunEnvironment env) : request_(std::move(request)), env_(std::move(env)) {}

    asio::awaitable<Status> run() {
        if (auto started = co_await start_up(); !started) co_return started;
        auto outcome = co_await connection_loop();
        // Workers abandoned with the run must not wait for permits forever.
        capacity_->scheduler.close();
        // Cancellation calls still waiting are dropped; those in flight end within their limit,
        // their processes reaped, before the run returns.
        co_await cancellations_->stop();
        co_return outcome;
    }

private:
    const Clock& clock() const { return *env_.clock; }
    const AgentScheduler& scheduler() const { return capacity_->scheduler; }
    SteadyTime steady_now() const { return env_.clock->steady_now(); }
    void store_progress_now() { store_progress(progress_, clock()); }

    asio::awaitable<Status> start_up();
    asio::awaitable<Status> connection_loop();
    Status apply_session_security_mode(const protocol::DeviceAccepted& accepted);
    void rebuild_kernel();
    asio::awaitable<SessionEnd> serve_session(SessionState& session);
    asio::awaitable<void> handle_heartbeat_tick(SessionState& session);
    asio::awaitable<void> serve_due_ticks(SessionState& session);
    asio::awaitable<Result<void, HeartbeatFailure>> heartbeat(const SessionState& session, bool accepting);
    void handle_poll_transport_failure(SessionState& session, std::string_view line_name, const std::string& error,
                                       bool& retained);
    void heartbeat_soon(SessionState& session);
    bool collect_workers_in_session();
    asio::awaitable<bool> reconcile_after_restart(const SessionState& session);
    asio::awaitable<bool> recover_at_connect(const SessionState& session);
    asio::awaitable<bool> recover_completions(const SessionState& session);
    asio::awaitable<void> recover_whole_journal(const SessionState& session);
    asio::awaitable<void> recover_after_deferred_handoff(SessionState& session);
    struct RecoveryEnd;
    asio::awaitable<void> recover_in_session(SessionState& session);
    asio::awaitable<void> recover_then_ring(const SessionState& session, RecoveryEnd& end);
    asio::awaitable<void> serve_heartbeats_until(SessionState& session, RecoveryEnd& end);
    asio::awaitable<bool> relieve_session_history(const SessionState& session);
    asio::awaitable<Status> keepalive_heartbeat(const SessionState& session, bool accepting, bool& failed);
    asio::awaitable<Status> not_ready_heartbeat(const SessionState& session);
    asio::awaitable<void> signal_cancellations(const std::vector<TaskId>& task_ids);
    void collect_workers_between_sessions();
    void note_worker_crash(const WorkerEnding& ending) { err_line("Agent task worker failed: {}", ending.text); }
    protocol::SessionCredentials session_credentials(const SessionState& session) const {
        return {enrollment_.device_id, session.accepted.session_id.str(), session.accepted.session_token};
    }
    void start_worker(const SessionState& session, ClaimedTask task);

    RunRequest request_;
    RunEnvironment env_;

    std::filesystem::path state_dir_;
    std::optional<DeviceIdentity> identity_;
    EnrollmentState enrollment_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<SessionStore> session_store_;
    std::shared_ptr<SharedApprovalBroker> broker_;
    ShutdownFlag shutdown_;
    ProgressTimestamp progress_;
    SecurityMode mode_ = SecurityMode::Trusted;
    WriteRoots write_roots_;
    OfferContext offers_;
    std::filesystem::path component_root_;
    std::filesystem::path pending_root_;
    std::filesystem::path history_path_;
    std::shared_ptr<BlockingPool> pool_;
    std::optional<AgentKernel> kernel_;
    std::optional<CapacityRuntime> capacity_;
    std::shared_ptr<TaskWorkers> workers_;
    std::optional<CancellationSignals> cancellations_;
    bool restart_reconciliation_pending_ = false;
    bool recovery_needed_ = false;
    std::uint32_t reconnect_attempts_ = 0;
};

asio::awaitable<Status> RunLoop::start_up() {
    auto executor = co_await asio::this_coro::executor;

    // 1. The state directory.
    state_dir_ = agent_state_dir(env_.settings);
    if (auto prepared = prepare_agent_state_dir(state_dir_); !prepared) co_return prepared;

    // 2. The device identity.
    auto identity = DeviceIdentity::load_or_create(state_dir_ / device_key_file_name);
    if (!identity) co_return fail(fmt::format("load device identity: {}", identity.error().message()));
    identity_.emplace(std::move(*identity));

    // 3 and 4. The enrollment record, brought up to date for this run.
    auto enrollment = co_await obtain_enrollment(request_, env_, state_dir_ / enrollment_file_name);
    if (!enrollment) co_return fail(std::move(enrollment).error());
    enrollment_ = std::move(*enrollment);
    if (refresh_runtime_enrollment(enrollment_, request_.gateway_url)) {
        if (auto stored = store_state(state_dir_ / enrollment_file_name, enrollment_); !stored) co_return stored;
    }

    // 5. The runtime client.
    auto options = env_.runtime_client;
    options.connect_timeout = env_.timing.runtime_connect_timeout;
    options.request_timeout = env_.timing.runtime_request_timeout;
    auto client = build_http_client(std::move(options));
    if (!client) co_return fail(fmt::format("build Agent runtime client: {}", client.error()));
    client_ = std::move(*client);

    // 6. The session store and the approval broker, shared with the loopback console.
    session_store_ = std::make_shared<SessionStore>();
    broker_ = std::make_shared<SharedApprovalBroker>();
    spawn_loopback_console(executor, LoopbackConsoleInputs{env_.settings, enrollment_, session_store_, broker_, client_,
                                                           env_.clock, env_.timing});

    // 7. The shutdown flag and its signal listener.
    shutdown_ = env_.shutdown ? env_.shutdown : install_shutdown_flag(executor);

    // 8. The progress timestamp and the watchdog.
    progress_ = make_progress_timestamp(clock().now_millis());
    spawn_systemd_watchdog(executor,
                           WatchdogEnvironment{env_.settings.watchdog_usec, env_.settings.watchdog_pid,
                                               env_.settings.notify_socket},
                           progress_, shutdown_, env_.clock, env_.timing);

    // 9. The local security mode.
    auto mode = security_mode(env_.settings);
    if (!mode) co_return fail(std::move(mode).error());
    mode_ = *mode;
    out_line("AGENT_SECURITY_MODE mode={} source=local-default", security_mode_display_name(mode_));

    // 10. The write roots, the policy and the kernel.
    auto roots = configured_write_roots(env_.settings);
    if (!roots) co_return fail(std::move(roots).error());
    write_roots_ = std::move(*roots);
    if (!write_roots_.empty() && mode_ != SecurityMode::Locked)
        out_line("AGENT_WRITE_WORKSPACES_ENABLED count={}", write_roots_.size());
    auto fence = configured_component_fence(env_.settings, write_roots_);
    if (!fence) co_return fail(std::move(fence).error());
    if (*fence) {
        const auto support = (*fence)->probe();
        if (support.abi >= 1)
            out_line("AGENT_WRITE_FENCE_ENABLED landlock_abi={}", support.abi);
        else
            err_line("AGENT_WRITE_FENCE_UNAVAILABLE error={}: every component task fails with write_fence_unavailable",
                     platform::os_error_text(support.error));
    }
    component_root_ = component_root(env_.settings);
    offers_ = OfferContext{write_roots_, blocked_commands(env_.settings), component_root_, std::move(*fence)};
    rebuild_kernel();

    // 11. Capacity: the scheduler and the controller that moves its admission limit.
    capacity_.emplace(start_capacity(CapacitySettings{env_.settings.max_inflight, env_.settings.process_concurrency,
                                                      env_.settings.adaptive_capacity},
                                     env_.load_source));

    // 12. No task workers yet; restarts are reconciled once; the backoff starts afresh.
    workers_ = env_.workers ? env_.workers : std::make_shared<TaskWorkers>(executor);
    // One blocking thread per task that may run at once, and a few for journal writes.
    pool_ = std::make_shared<BlockingPool>(scheduler().hard_limit() + 4);
    cancellations_.emplace(executor, env_.timing.cancellation_call_limit);
    pending_root_ = state_dir_ / pending_completions_dir_name;
    history_path_ = state_dir_ / accepted_sessions_file_name;
    // A process killed mid-write leaves temporaries that never became records; nothing writes
    // the journal yet, so they can go.
    remove_crash_temporaries(pending_root_, [](std::string_view target) { return target.ends_with(".json"); });
    remove_crash_temporaries(state_dir_, [](std::string_view target) { return target == accepted_sessions_file_name; });
    restart_reconciliation_pending_ = true;
    reconnect_attempts_ = 0;
    co_return Status{};
}

void RunLoop::rebuild_kernel() {
    auto clock = env_.clock;
    kernel_.emplace(build_capability_policy(mode_, write_roots_), builtin_tool_requirement,
                    [clock] { return clock->now_millis(); });
}

Status RunLoop::apply_session_security_mode(const protocol::DeviceAccepted& accepted) {
    auto mode = parse_security_mode(accepted.security_mode);
    if (!mode) return fail(std::move(mode).error());
    if (*mode == mode_) return {};
    mode_ = *mode;
    // A fresh kernel drops pending approvals and granted scopes; the broker's entries go too.
    rebuild_kernel();
    if (auto broker = broker_->lock()) (*broker)->clear();
    out_line("AGENT_SECURITY_MODE mode={} source=device-control-plane", security_mode_display_name(mode_));
    return {};
}

void RunLoop::collect_workers_between_sessions() {
    for (const auto& ending : workers_->collect_ready()) {
        if (ending.kind == WorkerEnding::Kind::Crash) note_worker_crash(ending);
        if (ending.kind == WorkerEnding::Kind::Error)
            err_line("Agent background task handoff deferred: {}", ending.text);
    }
}

// Returns whether a worker's own delivery failed, leaving its outcome stored for recovery.
bool RunLoop::collect_workers_in_session() {
    bool handoff_failed = false;
    for (const auto& ending : workers_->collect_ready()) {
        if (ending.kind == WorkerEnding::Kind::Crash) note_worker_crash(ending);
        if (ending.kind == WorkerEnding::Kind::Error) {
            err_line("Agent task completion handoff deferred: {}", ending.text);
            handoff_failed = true;
        }
    }
    return handoff_failed;
}

asio::awaitable<Status> RunLoop::not_ready_heartbeat(const SessionState& session) {
    auto sent = co_await heartbeat(session, false);
    if (!sent) co_return fail(sent.error().message());
    co_return Status{};
}

// The sessions the previous process left behind, settled once per process; false when this
// pass must end with a reconnect.
asio::awaitable<bool> RunLoop::reconcile_after_restart(const SessionState& session) {
    const auto session_id = session.accepted.session_id.str();
    if (auto ready = co_await not_ready_heartbeat(session); !ready) {
        err_line("Agent restart reconciliation readiness failed: {}", ready.error());
        co_return false;
    }
    const RestartContext context{client_,        enrollment_, session.accepted,
                                 history_path_,  pending_root_, pool_,
                                 RecoveryHooks{progress_, shutdown_, env_.clock}};
    const KeepaliveHeartbeat keepalive = [this, &session] { return not_ready_heartbeat(session); };
    auto reconciled = co_await reconcile_restart_sessions_with_keepalive(context, env_.timing.reconciliation_keepalive,
                                                                         keepalive);
    if (!reconciled) {
        err_line("AGENT_RESTART_RECONCILIATION_DEFERRED session_id={} error={}", session_id, reconciled.error());
        co_return false;
    }
    restart_reconciliation_pending_ = false;
    err_line("AGENT_RESTART_RECONCILIATION sessions={} recovered_completions={} session_id={}", reconciled->sessions,
             reconciled->recovered_completions, session_id);
    if (auto sent = co_await heartbeat(session, true); !sent) {
        err_line("Agent restart reconciliation final heartbeat failed: {}", sent.error().message());
        co_return false;
    }
    co_return true;
}

// Stored outcomes found when a session starts are delivered before any new work is taken;
// false when this pass must end with a reconnect. Many or large records on a slow Gateway can
// outlast the session's interval, so not-ready heartbeats keep it alive meanwhile, as during
// restart reconciliation; a failed one abandons the recovery for a reconnect.
asio::awaitable<bool> RunLoop::recover_at_connect(const SessionState& session) {
    if (auto ready = co_await not_ready_heartbeat(session); !ready) {
        err_line("Agent completion recovery readiness failed: {}", ready.error());
        co_return false;
    }
    const KeepaliveHeartbeat keepalive = [this, &session] { return not_ready_heartbeat(session); };
    const RecoveryHooks hooks{progress_, shutdown_, env_.clock};
    auto recovery = recover_whole_journal(session);
    auto kept = co_await run_with_keepalive(std::move(recovery), env_.timing.reconciliation_keepalive, keepalive,
                                            hooks, "completion recovery");
    if (!kept) {
        recovery_needed_ = true;
        err_line("AGENT_COMPLETION_RECOVERY_DEFERRED session_id={} error={}", session.accepted.session_id.str(),
                 kept.error());
        co_return false;
    }
    if (auto sent = co_await heartbeat(session, true); !sent) {
        err_line("Agent completion recovery final heartbeat failed: {}", sent.error().message());
        co_return false;
    }
    co_return true;
}

// One completion recovery pass with its report; the flag follows its result, and stays set
// while journal files wait after the pass's share. True when the pass succeeded and files wait.
asio::awaitable<bool> RunLoop::recover_completions(const SessionState& session) {
    const auto unfinished = workers_->unfinished();
    const RecoveryContext context{*client_, enrollment_, session.accepted, pending_root_, *pool_, &unfinished};
    auto recovered = co_await recover_pending_completions(context);
    const auto session_id = session.accepted.session_id.str();
    if (!recovered) {
        recovery_needed_ = true;
        err_line("AGENT_COMPLETION_RECOVERY_DEFERRED session_id={} error={}", session_id, recovered.error());
        co_return false;
    }
    recovery_needed_ = recovered->waiting > 0;
    if (recovered->recovered > 0)
        err_line("AGENT_COMPLETION_RECOVERY recovered={} session_id={}", recovered->recovered, session_id);
    co_return recovery_needed_;
}

// Before a session takes new work, every stored outcome is delivered, one bounded pass after
// another: a successful pass removes all it loaded, so the passes end.
asio::awaitable<void> RunLoop::recover_whole_journal(const SessionState& session) {
    for (;;) {
        // Awaited as a statement: g++ 12 miscompiles a co_await in a loop's condition.
        const bool more = co_await recover_completions(session);
        if (!more) co_return;
    }
}

// In a session a recovery can outlast heartbeat intervals (many or large records, a slow
// Gateway); the heartbeat ticks that fall due meanwhile are served beside it, never cut short.
// `over` is what ends the ticker: the bell only wakes it, and a ring taken by a wait that lost
// its race to the tick is gone.
struct RunLoop::RecoveryEnd {
    explicit RecoveryEnd(const asio::any_io_executor& executor) : bell(executor, 1) {}
    asio::experimental::channel<void(boost::system::error_code)> bell;
    bool over = false;
};

// A worker's deferred handoff asks for a recovery pass, unless the recovery timer is already
// due to run one (an earlier pass failed, or files wait): a Gateway that refuses every outcome
// would otherwise be sent the whole journal again for each task that finishes.
asio::awaitable<void> RunLoop::recover_after_deferred_handoff(SessionState& session) {
    if (!recovery_needed_) co_await recover_in_session(session);
}

asio::awaitable<void> RunLoop::recover_in_session(SessionState& session) {
    using namespace asio::experimental::awaitable_operators;
    RecoveryEnd end(co_await asio::this_coro::executor);
    co_await (recover_then_ring(session, end) && serve_heartbeats_until(session, end));
}

asio::awaitable<void> RunLoop::recover_then_ring(const SessionState& session, RecoveryEnd& end) {
    co_await recover_completions(session);
    end.over = true;
    end.bell.try_send(boost::system::error_code{});
}

asio::awaitable<void> RunLoop::serve_heartbeats_until(SessionState& session, RecoveryEnd& end) {
    using namespace asio::experimental::awaitable_operators;
    auto ring = [&end] { return end.bell.async_receive(asio::as_tuple(asio::use_awaitable)); };
    for (;;) {
        if (end.over) co_return;
        if (session.lost) {
            // No more heartbeats for a lost session; the loop ends it once the recovery is over.
            co_await ring();
            continue;
        }
        // Only the wait is ever cut short: a heartbeat once started is finished.
        co_await (wait_until(clock(), session.heartbeat.due()) || ring());
        if (end.over) co_return;
        const auto now = steady_now();
        if (!session.heartbeat.ready(now)) continue;
        session.heartbeat.consume(now);
        co_await handle_heartbeat_tick(session);
    }
}

// A history near its limit would soon stop every claim; the sessions of this run that are
// settled leave it. Heartbeats keep the session alive meanwhile, as during restart
// reconciliation; they may report ready, since the catch-up is over. A failed declaration is
// only reported, and the next connect tries again; a failed heartbeat ends this pass (false).
asio::awaitable<bool> RunLoop::relieve_session_history(const SessionState& session) {
    auto load = [path = history_path_] { return load_session_history(path); };
    auto history = co_await run_blocking(*pool_, std::move(load));
    if (history && history->size() < env_.timing.session_history_relief) co_return true;
    const auto session_id = session.accepted.session_id.str();
    if (!history) {
        err_line("AGENT_SESSION_HISTORY_RELIEF_DEFERRED session_id={} error={}", session_id, history.error());
        co_return true;
    }
    const auto unfinished = workers_->unfinished();
    const RestartContext context{client_,       enrollment_, session.accepted, history_path_,
                                 pending_root_, pool_,       RecoveryHooks{progress_, shutdown_, env_.clock}};
    bool heartbeat_failed = false;
    const KeepaliveHeartbeat keepalive = [this, &session, &heartbeat_failed] {
        return keepalive_heartbeat(session, true, heartbeat_failed);
    };
    auto declared = co_await declare_settled_sessions_with_keepalive(context, unfinished,
                                                                     env_.timing.reconciliation_keepalive, keepalive);
    if (!declared) {
        err_line("AGENT_SESSION_HISTORY_RELIEF_DEFERRED session_id={} error={}", session_id, declared.error());
        co_return !heartbeat_failed;
    }
    err_line("AGENT_SESSION_HISTORY_RELIEVED sessions={} kept={} session_id={}", *declared,
             history->size() - *declared, session_id);
    co_return true;
}

asio::awaitable<Status> RunLoop::keepalive_heartbeat(const SessionState& session, bool accepting, bool& failed) {
    auto sent = co_await heartbeat(session, accepting);
    if (sent) co_return Status{};
    failed = true;
    co_return fail(sent.error().message());
}

// Each id in the order received is put to the kernel here, on the loop's own task; the
// component calls go on beside the loop. A failed attempt is logged and the next id goes on.
asio::awaitable<void> RunLoop::signal_cancellations(const std::vector<TaskId>& task_ids) {
    const auto chosen = cancellations_->select(task_ids);
    if (chosen.empty()) co_return;
    auto load = [root = component_root_, fence = offers_.fence] { return load_process_component(root, fence); };
    auto component = co_await run_blocking(*pool_, std::move(load));
    for (const auto& task_id : chosen) {
        if (!component) {
            report_cancellation_failure(task_id, component.error());
            continue;
        }
        auto admitted = admit_process_cancellation(*kernel_, *component, task_id, clock().now_millis());
        if (!admitted) {
            report_cancellation_failure(task_id, admitted.error());
            continue;
        }
        cancellations_->send(std::move(*admitted));
    }
}

asio::awaitable<Status> RunLoop::connection_loop() {
    for (;;) {
        store_progress_now();
        collect_workers_between_sessions();
        if (shutdown_requested(shutdown_)) co_return Status{};

        // Named first: g++ mis-copies temporaries passed by value into a coroutine call.
        const auto components = component_root(env_.settings);
        auto hostname = effective_hostname(env_.settings);
        auto outcome = co_await connect_once(*client_, enrollment_, *identity_, components, std::move(hostname));
        if (auto failed = outcome.failed()) {
            err_line("{}", failed->message);
            if (shutdown_requested(shutdown_)) co_return Status{};
            co_await wait_before_reconnect(reconnect_attempts_, shutdown_, progress_, clock(), *env_.random,
                                           env_.timing);
            continue;
        }
        if (outcome.not_approved()) {
            reconnect_attempts_ = 0;
            // Named, not a temporary: g++ destroys a temporary lambda passed into co_await twice.
            reconnect_backoff::ProgressCallback keep_progress = [progress = progress_, clock = env_.clock] {
                store_progress(progress, *clock);
            };
            co_await reconnect_backoff::sleep_until_retry_or_shutdown_with_progress(
                env_.timing.not_approved_pause, shutdown_, keep_progress, env_.timing, clock());
            continue;
        }

        SessionState session(outcome.accepted()->session);
        if (auto applied = apply_session_security_mode(session.accepted); !applied) co_return applied;

        // Catching up: the previous process's sessions, then the stored outcomes, before any
        // new work. Either failing ends this pass with a reconnect.
        bool caught_up = true;
        if (restart_reconciliation_pending_) caught_up = co_await reconcile_after_restart(session);
        if (caught_up) {
            auto load = [root = pending_root_] { return load_pending_completions(root); };
            auto pending = co_await run_blocking(*pool_, std::move(load));
            if (!pending) co_return fail(std::move(pending).error());
            recovery_needed_ = !pending->records.empty();
            if (recovery_needed_) caught_up = co_await recover_at_connect(session);
        }
        if (caught_up && !restart_reconciliation_pending_) caught_up = co_await relieve_session_history(session);
        if (!caught_up) {
            // The backoff line is written even with a shutdown pending (the wait then returns at
            // once); the next pass sees the flag and returns.
            co_await wait_before_reconnect(reconnect_attempts_, shutdown_, progress_, clock(), *env_.random,
                                           env_.timing);
            continue;
        }

        session_store_->publish(session.accepted);
        out_line("AGENT_ONLINE device_id={} session_id={} security_mode={} max_inflight={} admission_limit={} "
                 "process_concurrency={}",
                 enrollment_.device_id, session.accepted.session_id.str(), session.accepted.security_mode,
                 scheduler().hard_limit(), scheduler().admission_limit(), scheduler().process_concurrency());
        if (request_.once) co_return Status{};

        // The first tick of both intervals is consumed now: the first tick-driven heartbeat
        // comes one interval after the session is published.
        const auto now = steady_now();
        const auto period = heartbeat_period(session.accepted.heartbeat_interval_ms, env_.timing);
        session.started = now;
        session.heartbeat = Interval(now + period, period);
        session.recovery = Interval(now + env_.timing.recovery_interval, env_.timing.recovery_interval);

        const auto end = co_await serve_session(session);
        if (end == SessionEnd::Drained) co_return Status{};

        session_store_->clear();
        if (end == SessionEnd::Lost && workers_->held() > 0)
            err_line("AGENT_SESSION_RECONNECT_WITH_INFLIGHT running_workers={}", workers_->held());
        if (steady_now() - session.started >= env_.timing.long_session) reconnect_attempts_ = 0;
        if (shutdown_requested(shutdown_)) co_return Status{};
        co_await wait_before_reconnect(reconnect_attempts_, shutdown_, progress_, clock(), *env_.random,
                                       env_.timing);
    }
}

asio::awaitable<Result<void, HeartbeatFailure>> RunLoop::heartbeat(const SessionState& session, bool accepting) {
    ExecutionCounts counts{scheduler().running(), scheduler().queued(), scheduler().admission_limit()};
    co_return co_await send_heartbeat(*client_, enrollment_, session.accepted, counts, accepting, clock());
}

void RunLoop::handle_poll_transport_failure(SessionState& session, std::string_view line_name,
                                            const std::string& error, bool& retained) {
    retained = session.streak.record_failure(steady_now(), env_.timing.streak_window);
    err_line("{} error={} failures={} retain_session={}", line_name, error, unsigned{session.streak.count()},
             retained);
    if (!retained) session.lost = true;
    if (retained) heartbeat_soon(session);
}

// Only a successful tick heartbeat ends a transport-failure streak, and no task is polled until
// then; at the Gateway's interval, up to a day away, one retained failure would stop all work.
// So the tick after a retained failure comes once the retained-failure pause has passed.
void RunLoop::heartbeat_soon(SessionState& session) {
    session.heartbeat.bring_forward(steady_now() + env_.timing.retained_failure_pause);
}

asio::awaitable<SessionEnd> RunLoop::serve_session(SessionState& session) {
    const auto session_id = session.accepted.session_id.str();
    for (;;) {
        if (session.lost) co_return SessionEnd::Lost;
        store_progress_now();

        if (shutdown_requested(shutdown_) && !session.draining) {
            session.draining = true;
            err_line("AGENT_DRAINING session_id={} running_tasks={} queued_tasks={}", session_id,
                     saturate_u32(scheduler().running()), saturate_u32(scheduler().queued()));
            if (auto sent = co_await heartbeat(session, false); !sent) {
                err_line("Agent drain heartbeat failed: {}", sent.error().message());
                co_return SessionEnd::DrainHeartbeatFailed;
            }
        }

        if (collect_workers_in_session()) co_await recover_after_deferred_handoff(session);

        auto cancellations = co_await poll_task_cancellations(*client_, enrollment_, session.accepted);
        if (!cancellations) {
            const auto& failure = cancellations.error();
            if (!failure.is_transport()) {
                err_line("Agent cancellation channel rejected: {}", failure.message);
                session.lost = true;
                continue;
            }
            bool retained = false;
            handle_poll_transport_failure(session, "AGENT_CANCELLATION_TRANSPORT_UNSTABLE", failure.message,
                                          retained);
            if (retained) co_await wait_for(clock(), env_.timing.retained_failure_pause);
            continue;
        }
        co_await signal_cancellations(*cancellations);

        const auto held = workers_->held();
        const auto admission_limit = scheduler().admission_limit();
        if (session.draining && held == 0) {
            if (auto sent = co_await heartbeat(session, false); !sent)
                err_line("Agent final drain heartbeat failed: {}", sent.error().message());
            err_line("AGENT_DRAINED session_id={}", session_id);
            session_store_->clear();
            co_return SessionEnd::Drained;
        }

        if (!session.draining && !session.streak.active() && held < admission_limit) {
            auto batch = co_await poll_task_batch(*client_, enrollment_, session.accepted,
                                                  task_poll_size(admission_limit, held));
            if (!batch) {
                const auto& failure = batch.error();
                if (failure.is_transport()) {
                    bool retained = false;
                    handle_poll_transport_failure(session, "AGENT_TASK_POLL_TRANSPORT_UNSTABLE", failure.message,
                                                  retained);
                    if (retained) co_await wait_for(clock(), env_.timing.retained_failure_pause);
                } else {
                    err_line("Agent task poll rejected; ending session: {}", failure.message);
                    session.lost = true;
                }
                continue;
            }
            if (!batch->empty()) {
                auto credentials = session_credentials(session);
                ClaimContext claim{*client_,      enrollment_,   credentials, *kernel_,
                                   *broker_,      offers_,       history_path_, *pool_,
                                   clock(),       task_poll_size(admission_limit, held),
                                   running_task_ids(workers_->unfinished())};
                auto claimed = co_await claim_task_batch(claim, std::move(*batch));
                if (!claimed) {
                    err_line("Agent task channel lost: {}", claimed.error());
                    co_return SessionEnd::ClaimFailed;
                }
                if (!claimed->empty()) {
                    for (auto& task : *claimed) start_worker(session, std::move(task));
                    co_await serve_due_ticks(session);
                    continue;
                }
            }
        }

        LoopWaitInputs inputs{&session.heartbeat, recovery_needed_ ? &session.recovery : nullptr, workers_.get(),
                              env_.timing.idle_wait, env_.clock.get()};
        switch (co_await wait_for_loop_event(inputs, *env_.random)) {
            case LoopEvent::RecoveryTick: co_await recover_in_session(session); break;
            case LoopEvent::HeartbeatTick: co_await handle_heartbeat_tick(session); break;
            case LoopEvent::WorkerEnded: {
                auto ending = workers_->collect_one();
                if (ending.kind == WorkerEnding::Kind::Crash) note_worker_crash(ending);
                if (ending.kind == WorkerEnding::Kind::Error && ending.gateway_answered) {
                    // The Gateway answered the handoff and only declined the outcome: the channel
                    // works, so the record goes to recovery now, as at the top of an iteration.
                    // Ending the session for it would only stretch the reconnect backoff.
                    err_line("Agent task completion handoff deferred: {}", ending.text);
                    co_await recover_after_deferred_handoff(session);
                } else if (ending.kind == WorkerEnding::Kind::Error) {
                    err_line("Agent task completion channel lost: {}", ending.text);
                    session.lost = true;
                }
                break;
            }
            case LoopEvent::Idle: break;
        }
    }
}

void RunLoop::start_worker(const SessionState& session, ClaimedTask task) {
    auto domain = resource_domain(task.offer());
    TaskWorkerContext context{client_,        enrollment_,  session.accepted.session_id, session_credentials(session),
                              scheduler(),    pending_root_, pool_,                       env_.clock,
                              shutdown_,      env_.timing.outcome_store_retry, env_.timing.outcome_store_retry_cap};
    protocol::TaskCheckpoint running{task.offer().task_id, task.offer().idempotency_key, std::nullopt, false};
    workers_->spawn(run_task_worker(std::move(task), std::move(domain), std::move(context)),
                    session.accepted.session_id.str(), std::move(running));
}

// The loop goes straight on to the next poll while polls bring tasks; the ticks that fell due
// meanwhile are served here, so their pace never depends on the task stream.
asio::awaitable<void> RunLoop::serve_due_ticks(SessionState& session) {
    auto now = steady_now();
    if (session.heartbeat.ready(now)) {
        session.heartbeat.consume(now);
        co_await handle_heartbeat_tick(session);
    }
    now = steady_now();
    if (recovery_needed_ && !session.lost && session.recovery.ready(now)) {
        session.recovery.consume(now);
        co_await recover_in_session(session);
    }
}

asio::awaitable<void> RunLoop::handle_heartbeat_tick(SessionState& session) {
    if (!session.draining) apply_capacity_tick(capacity_->controller, capacity_->scheduler);
    auto sent = co_await heartbeat(session, !session.draining && !session.streak.active());
    if (sent) {
        if (session.streak.count() > 0)
            err_line("AGENT_HEARTBEAT_RECOVERED prior_transport_failures={} session_id={}", unsigned{session.streak.count()},
                     session.accepted.session_id.str());
        session.streak.clear();
        co_return;
    }
    const auto& failure = sent.error();
    if (failure.kind() == HeartbeatFailure::Kind::Transport) {
        bool retained = session.streak.record_failure(steady_now(), env_.timing.streak_window);
        err_line("AGENT_HEARTBEAT_TRANSPORT_UNSTABLE kind={} failures={} retain_session={} session_id={}",
                 failure.transport_kind(), unsigned{session.streak.count()}, retained, session.accepted.session_id.str());
        if (!retained) session.lost = true;
        if (retained) heartbeat_soon(session);
        co_return;
    }
    err_line("Agent heartbeat rejected; ending session: {}", failure.message());
    session.lost = true;
}

}  // namespace

namespace {

asio::awaitable<Status> run_to_end(std::shared_ptr<RunLoop> loop) { co_return co_await loop->run(); }

}  // namespace

// Not a coroutine itself: g++ mistakes the frame of a coroutine holding the environment by
// value for a mismatched allocation, so the loop lives on the heap and the frame holds a pointer.
asio::awaitable<Status> run_agent(RunRequest request, RunEnvironment environment) {
    return run_to_end(std::make_shared<RunLoop>(std::move(request), std::move(environment)));
}

}  // namespace quarvel::agent
