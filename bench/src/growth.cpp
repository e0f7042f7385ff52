// How the agent's per-item costs grow with what it holds: claiming a batch of BATCH component
// offers ("fs.read") with each COMPONENT_ROOT installed, and the completion recovery a new
// session runs over N stored outcomes of an earlier session. The agent's own code does the
// work over real TLS against the reference Gateway, with the environment and state directory
// of an enrolled agent (run inside run-isolated, where the dedicated origin is that Gateway);
// only the setup reaches into the Gateway's database.
//
//   quarvel-bench-growth claim GATEWAY_DATABASE BATCH COMPONENT_ROOT...
//   quarvel-bench-growth recover GATEWAY_DATABASE N...
//
// Prints one JSON object: {"kind", "cases": [{"n", "components" (claim), "runs", "seconds",
// "per_item_ms", "each_seconds"}]}, seconds being the median of the runs. A journal longer than
// one recovery pass loads is recovered as a new session does it: pass after pass until none wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "admission/claiming.hpp"
#include "admission/local_approval_broker.hpp"
#include "admission/offer_authorization.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/capability_policy.hpp"
#include "bench_support.hpp"
#include "components/component_root.hpp"
#include "config/settings.hpp"
#include "config/timing.hpp"
#include "delivery/completion_recovery.hpp"
#include "delivery/journal_names.hpp"
#include "delivery/pending_completion.hpp"
#include "delivery/session_history.hpp"
#include "enrolled_device.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/session_polls.hpp"
#include "task_seed.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarvel;
using namespace quarvel::agent;
using bench::die;
using Clock = std::chrono::steady_clock;

// Everything an enrolled agent has at hand once it has started.
struct Agent : bench::EnrolledDevice {
    std::shared_ptr<const agent::Clock> clock = system_clock();
    std::optional<AgentKernel> kernel;
    SharedApprovalBroker broker;
    OfferContext offers;
    BlockingPool pool{8};

    Agent() {
        auto mode = security_mode(settings);
        auto context = OfferContext::from_settings(settings);
        if (!mode || !context) die("the agent's settings do not load");
        offers = std::move(*context);
        auto time = clock;
        kernel.emplace(build_capability_policy(*mode, offers.write_roots), builtin_tool_requirement,
                       [time] { return time->now_millis(); });
    }

    std::filesystem::path pending_root() const { return state_dir / pending_completions_dir_name; }

    // One poll for `count` offers (at most 64), all of which the Gateway must hold.
    asio::awaitable<protocol::OfferBatch> poll(const protocol::DeviceAccepted& session, unsigned count) {
        auto batch = co_await poll_task_batch(*client, enrollment, session, count);
        if (!batch) die("poll: " + batch.error().message);
        if (batch->size() != count) die("poll: the Gateway offered another number of tasks than queued");
        co_return std::move(*batch);
    }

    asio::awaitable<std::vector<ClaimedTask>> claim(const protocol::DeviceAccepted& session,
                                                    protocol::OfferBatch batch) {
        const auto credentials = this->credentials(session);
        ClaimContext context{*client, enrollment, credentials, *kernel, broker, offers,
                             state_dir / accepted_sessions_file_name, pool, *clock};
        const auto wanted = batch.size();
        auto claimed = co_await claim_task_batch(context, std::move(batch));
        if (!claimed) die("claim: " + claimed.error());
        if (claimed->size() != wanted) die("claim: the Gateway did not confirm every acceptance");
        co_return std::move(*claimed);
    }
};

struct Case {
    unsigned n = 0;
    std::filesystem::path component_root;  // claim only
    std::size_t components = 0;
    std::vector<double> seconds;
};

// The offers a claim measures: component tasks, so that routing looks at what is installed.
const char* const claim_tool = "fs.read";

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Claims within one session, as the run loop makes them: the session is already on record.
asio::awaitable<double> time_claim(Agent& agent, gateway::Store& store, const protocol::DeviceAccepted& session,
                                   unsigned n) {
    bench::submit_tasks(store, agent.enrollment.device_id, claim_tool, gateway::Json{{"path", "/"}}, n);
    auto offers = co_await agent.poll(session, n);
    const auto started = Clock::now();
    co_await agent.claim(session, std::move(offers));
    co_return seconds_since(started);
}

// N outcomes stored by one session, then recovered by the next one, as after a reconnect.
asio::awaitable<double> time_recovery(Agent& agent, gateway::Store& store, unsigned n) {
    bench::submit_tasks(store, agent.enrollment.device_id, "agent.echo", gateway::Json::object(), n);
    auto earlier = co_await agent.connect();
    // As the run loop does: a poll of at most 64 offers, claimed before the next poll, since
    // the Gateway offers a task again until it is accepted.
    std::vector<ClaimedTask> claimed;
    while (claimed.size() < n) {
        const auto wanted = std::min<unsigned>(max_tasks_per_poll, n - static_cast<unsigned>(claimed.size()));
        auto offers = co_await agent.poll(earlier, wanted);
        auto confirmed = co_await agent.claim(earlier, std::move(offers));
        for (auto& task : confirmed) claimed.push_back(std::move(task));
    }
    const auto pending_root = agent.pending_root();
    auto store_all = [&] {
        for (const auto& task : claimed) {
            const auto& offer = task.offer();
            PendingCompletion record{earlier.session_id, offer.idempotency_key,
                                     protocol::TaskCompleted{offer.task_id,
                                                             protocol::TaskOutcome::succeeded(json::Json{{"echo", {}}})}};
            if (auto stored = store_pending_completion(pending_root, record); !stored) die(stored.error());
        }
    };
    co_await run_blocking(agent.pool, std::move(store_all));

    auto current = co_await agent.connect();
    const RecoveryContext context{*agent.client, agent.enrollment, current, pending_root, agent.pool};
    const auto started = Clock::now();
    std::size_t recovered = 0;
    for (bool waiting = true; waiting;) {
        auto pass = co_await recover_pending_completions(context);
        if (!pass) die("recover: " + pass.error());
        recovered += pass->recovered;
        waiting = pass->waiting > 0;
    }
    const double took = seconds_since(started);
    if (recovered != n)
        die("recover: " + std::to_string(recovered) + " of " + std::to_string(n) + " stored outcomes recovered");
    auto left = load_pending_completions(pending_root);
    if (!left || !left->records.empty()) die("recover: outcomes are still pending after the recovery");
    co_return took;
}

asio::awaitable<void> run_cases(std::string kind, std::filesystem::path database, std::vector<Case>& cases) {
    auto agent = std::make_unique<Agent>();
    auto store = bench::open_seed_store(database);
    std::optional<protocol::DeviceAccepted> session;
    if (kind == "claim") {
        // The session's first claim records it in the session history, once; not timed.
        session = co_await agent->connect();
        co_await time_claim(*agent, store, *session, 1);
    }
    for (auto& c : cases) {
        if (session) {
            agent->offers.component_root = c.component_root;
            auto installed = installed_components(c.component_root);
            if (!installed) die("component root " + c.component_root.string() + ": " + installed.error());
            c.components = installed->size();
            // A batch larger than any before opens new connections for its concurrent
            // acceptances; one untimed batch first, so the figure is the cost per offer with
            // them in place.
            co_await time_claim(*agent, store, *session, c.n);
        }
        // Small batches are quick and noisy: more runs, and the median of them; a journal past
        // what one recovery pass loads is slow to set up, and timed once.
        const unsigned runs = c.n > max_pending_completions ? 1u : std::clamp(64u / c.n, 3u, 15u);
        for (unsigned run = 0; run < runs; ++run) {
            double took = 0;
            if (session)
                took = co_await time_claim(*agent, store, *session, c.n);
            else
                took = co_await time_recovery(*agent, store, c.n);
            c.seconds.push_back(took);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        die("usage: quarvel-bench-growth claim GATEWAY_DATABASE BATCH COMPONENT_ROOT... | recover GATEWAY_DATABASE N...");
    const std::string kind = argv[1];
    if (kind != "claim" && kind != "recover") die("the first argument is claim or recover");
    std::vector<Case> cases;
    if (kind == "claim") {
        const unsigned batch = bench::parse_unsigned(argv[3], "BATCH");
        if (batch == 0 || batch > max_tasks_per_poll) die("BATCH must be 1 to 64");
        if (argc < 5) die("claim needs at least one COMPONENT_ROOT");
        for (int i = 4; i < argc; ++i) {
            Case c;
            c.n = batch;
            c.component_root = argv[i];
            cases.push_back(std::move(c));
        }
    } else {
        for (int i = 3; i < argc; ++i) {
            Case c;
            c.n = bench::parse_unsigned(argv[i], "N");
            if (c.n == 0) die("N must be at least 1");
            cases.push_back(std::move(c));
        }
    }

    // As in the agent: one runtime with a thread per processor, the work on one strand.
    asio::io_context io(2);
    auto done = asio::co_spawn(asio::make_strand(io), run_cases(kind, argv[2], cases), asio::use_future);
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    done.get();

    json::Json out{{"kind", kind}, {"cases", json::Json::array()}};
    for (const auto& c : cases) {
        json::Json entry{{"n", c.n}, {"runs", c.seconds.size()}};
        if (kind == "claim") entry["components"] = c.components;
        const double median = bench::percentile(c.seconds, 50);
        entry["seconds"] = median;
        entry["per_item_ms"] = median * 1000.0 / c.n;
        entry["each_seconds"] = c.seconds;
        out["cases"].push_back(std::move(entry));
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
