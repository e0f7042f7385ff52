#include "admission/claiming.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "delivery/session_history.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/utf8.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "session/gateway_post.hpp"

namespace quarvel::agent {
namespace {

namespace asio = boost::asio;
using protocol::TaskOffer;

// The broker's lock is taken only inside these plain functions, so it can never be held
// across an await.
Result<std::optional<LocalApprovalEntry>> broker_entry(SharedApprovalBroker& broker, const TaskId& task_id) {
    auto held = broker.lock();
    if (!held) return fail(std::string(kApprovalStatePoisoned));
    return (*held)->entry_for_task(task_id);
}

Status broker_remove(SharedApprovalBroker& broker, std::string_view approval_id) {
    auto held = broker.lock();
    if (!held) return fail(std::string(kApprovalStatePoisoned));
    (*held)->remove(approval_id);
    return {};
}

Status broker_register(SharedApprovalBroker& broker, const protocol::ApprovalRequested& approval,
                       const TaskOffer& offer) {
    auto held = broker.lock();
    if (!held) return fail(std::string(kApprovalStatePoisoned));
    (*held)->register_approval(approval, HeldAction{offer.tool, offer.arguments});
    return {};
}

// The decision to apply to a recorded entry: the user's while the entry is live, Deny once it
// lapsed; none while it is still open.
std::optional<ApprovalDecision> recorded_decision(const LocalApprovalEntry& entry, std::uint64_t now) {
    if (now < entry.approval.expires_at_ms) return entry.decision;
    return ApprovalDecision::Deny;
}

// What one concurrent post ended with: its status, or what it said when it threw.
struct PostEnding {
    Status status;
    std::optional<std::string> crash;
};

std::string crash_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// One post whose inputs it owns, so that it never points into the claiming coroutine.
asio::awaitable<Status> owned_post(HttpClient& client, std::string origin, std::string_view path, json::Json body) {
    co_return co_await post_task_update(client, origin, path, std::move(body));
}

// Starts every post at once on the awaiting coroutine's executor and waits until all have
// ended; the endings come back by slot.
asio::awaitable<std::vector<PostEnding>> post_concurrently(std::vector<asio::awaitable<Status>> posts) {
    std::vector<PostEnding> endings(posts.size());
    if (posts.empty()) co_return endings;

    using Endings = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, PostEnding)>;
    auto executor = co_await asio::this_coro::executor;
    // Room for every ending, so a finishing post never waits for the receiver.
    auto channel = std::make_shared<Endings>(executor, posts.size());
    for (std::size_t slot = 0; slot < posts.size(); ++slot) {
        auto report = [channel, slot](std::exception_ptr error, Status status) {
            PostEnding ending{std::move(status), std::nullopt};
            if (error) ending.crash = crash_text(error);
            channel->try_send(boost::system::error_code{}, slot, std::move(ending));
        };
        asio::co_spawn(executor, std::move(posts[slot]), std::move(report));
    }
    for (std::size_t received = 0; received < endings.size(); ++received) {
        auto ending = co_await channel->async_receive(asio::use_awaitable);
        endings[std::get<0>(ending)] = std::move(std::get<1>(ending));
    }
    co_return endings;
}

// Authorization scans the component root, reads manifests and resolves write targets on
// disk, so it runs on the pool while the loop's coroutine, the kernel's only user, waits.
asio::awaitable<OfferAuthorization> authorize_on_pool(ClaimContext& context, OfferRouter& router,
                                                      const TaskOffer& offer) {
    auto job = [&context, &router, &offer] { return authorize_offer(context.kernel, offer, context.offers, router); };
    co_return co_await run_blocking(context.pool, std::move(job));
}

asio::awaitable<OfferAuthorization> resolve_on_pool(ClaimContext& context, OfferRouter& router, const TaskOffer& offer,
                                                    const LocalApprovalEntry& entry, ApprovalDecision decision) {
    auto job = [&context, &router, &offer, &entry, decision] {
        return resolve_offer_approval(context.kernel, offer, entry.approval, decision, context.offers, router);
    };
    co_return co_await run_blocking(context.pool, std::move(job));
}

// The session history wants a validated session id; credentials from a validated session
// always hold one.
asio::awaitable<Status> remember_current_session(ClaimContext& context) {
    auto session_id = SessionId::create(context.credentials.session_id);
    if (!session_id) co_return fail(fmt::format("invalid session id in Agent session: {}", session_id.error().message()));
    auto job = [&context, &session_id] { return remember_session(context.history_path, *session_id); };
    co_return co_await run_blocking(context.pool, std::move(job));
}

json::Json rejection_body(const protocol::SessionCredentials& credentials, const protocol::TaskRejected& rejection) {
    return credentials.with("rejected", rejection.to_json());
}

}  // namespace

asio::awaitable<Status> post_task_update(HttpClient& client, std::string_view origin, std::string_view path,
                                         json::Json body) {
    auto response = co_await post_to_gateway(client, origin, path, body);
    if (!response) co_return fail(transport_failure("send task update", response.error()));
    if (gateway::is_success(response->status)) co_return Status{};
    co_return fail(fmt::format("Gateway rejected task update ({}): {}", gateway::status_display(response->status),
                               utf8::lossy(response->body)));
}

asio::awaitable<Status> post_task_rejected(HttpClient& client, const EnrollmentState& state,
                                           const protocol::SessionCredentials& credentials,
                                           const protocol::TaskRejected& rejection) {
    auto body = rejection_body(credentials, rejection);
    co_return co_await post_task_update(client, state.gateway, gateway::path::rejected, std::move(body));
}

std::set<TaskId> running_task_ids(const std::map<std::string, std::vector<protocol::TaskCheckpoint>>& unfinished) {
    std::set<TaskId> ids;
    for (const auto& [session, checkpoints] : unfinished)
        for (const auto& checkpoint : checkpoints) ids.insert(checkpoint.task_id);
    return ids;
}

asio::awaitable<Result<std::vector<ClaimedTask>>> claim_task_batch(ClaimContext& context,
                                                                   std::vector<TaskOffer> offers) {
    auto batch = protocol::OfferBatch::of(std::move(offers));
    co_return co_await claim_task_batch(context, std::move(batch));
}

asio::awaitable<Result<std::vector<ClaimedTask>>> claim_task_batch(ClaimContext& context,
                                                                   protocol::OfferBatch batch) {
    if (!DeviceId::create(context.state.device_id)) co_return fail("invalid device id in Agent state");

    // Which entries are looked at: never more than the poll asked for, and each task id once,
    // never one that already runs here, so no task is started twice.
    const std::size_t examined = std::min<std::size_t>(batch.entries.size(), context.max_tasks);
    const std::size_t beyond = batch.left_unread + (batch.entries.size() - examined);
    std::size_t repeated = 0, running = 0;
    std::set<TaskId> seen;
    // One verdict slot per examined entry, in batch order; empty: untouched in this batch.
    std::vector<std::optional<OfferAuthorization>> verdicts(examined);
    std::vector<std::size_t> readable;
    for (std::size_t index = 0; index < examined; ++index) {
        const auto& entry = batch.entries[index];
        if (const TaskId* id = entry.task_id()) {
            if (context.running.contains(*id)) {
                ++running;
                continue;
            }
            if (!seen.insert(*id).second) {
                ++repeated;
                continue;
            }
        }
        if (entry.offer()) {
            readable.push_back(index);
        } else if (const auto* unread = entry.unreadable(); unread->task_id) {
            protocol::TaskRejected rejection{*unread->task_id, std::string(kInvalidTaskOffer),
                                             "task offer could not be read: " + unread->error, false, std::nullopt};
            verdicts[index] = OfferAuthorization{OfferAuthorization::Rejected{std::move(rejection)}};
        } else {
            err_line("AGENT_TASK_OFFER_UNREADABLE index={} error={}", index, unread->error);
        }
    }
    if (beyond + repeated + running > 0)
        err_line("AGENT_TASK_OFFERS_IGNORED beyond_max_tasks={} repeated={} running={}", beyond, repeated, running);

    // First every offer without a recorded decision: everything here that can fail the batch
    // fails it before any decision is consumed.
    struct Decided {
        std::size_t index;
        LocalApprovalEntry entry;
        ApprovalDecision decision;
    };
    std::vector<Decided> decided;
    // The component root is scanned once for the whole batch, when the first offer is routed.
    OfferRouter router(context.offers.component_root);
    for (std::size_t index : readable) {
        const TaskOffer& offer = *batch.entries[index].offer();
        auto entry = broker_entry(context.broker, offer.task_id);
        if (!entry) co_return fail(std::move(entry).error());
        if (*entry) {
            const auto decision = recorded_decision(**entry, context.clock.now_millis());
            if (decision) decided.push_back(Decided{index, std::move(**entry), *decision});
            continue;  // without a decision: still waiting for the user; the Gateway offers it again
        }

        auto verdict = co_await authorize_on_pool(context, router, offer);
        if (auto* held = std::get_if<OfferAuthorization::ApprovalRequired>(&verdict.value)) {
            auto body = context.credentials.with("approval", held->approval.to_json());
            auto waiting = co_await post_task_update(context.client, context.state.gateway,
                                                     gateway::path::local_approval_wait, std::move(body));
            if (!waiting) co_return fail(std::move(waiting).error());
            if (auto registered = broker_register(context.broker, held->approval, offer); !registered)
                co_return fail(std::move(registered).error());
            err_line("AGENT_LOCAL_APPROVAL_REQUIRED approval_id={} task_id={} url=http://127.0.0.1:28789/approvals",
                     held->approval.approval_id, held->approval.task_id);
        } else if (auto* error = std::get_if<OfferAuthorization::Error>(&verdict.value)) {
            co_return fail(std::move(error->message));
        } else {
            verdicts[index] = std::move(verdict);
        }
    }

    // Then the decisions. The kernel forgets an approval it resolves (and a scope grant changes
    // its policy), so it is kept as it was: should the batch fail from here on, it is put back
    // and the broker entries stay, and the same decisions decide the offers when they return.
    std::optional<AgentKernel> before_decisions;
    if (!decided.empty()) before_decisions.emplace(context.kernel);
    auto give_back = [&context, &before_decisions] {
        if (before_decisions) context.kernel = std::move(*before_decisions);
    };
    for (const auto& [index, entry, decision] : decided) {
        auto verdict = co_await resolve_on_pool(context, router, *batch.entries[index].offer(), entry, decision);
        if (auto* error = std::get_if<OfferAuthorization::Error>(&verdict.value)) {
            give_back();
            // This entry cannot be resolved: the next offer of its task starts afresh.
            if (auto removed = broker_remove(context.broker, entry.approval.approval_id.view()); !removed)
                co_return fail(std::move(removed).error());
            co_return fail(std::move(error->message));
        }
        verdicts[index] = std::move(verdict);  // a resolution admits or rejects, never holds again
    }

    std::vector<ClaimedTask> claimed;
    std::vector<protocol::TaskRejected> rejections;
    for (auto& verdict : verdicts) {
        if (!verdict) continue;
        if (auto* accepted = std::get_if<OfferAuthorization::Accepted>(&verdict->value))
            claimed.push_back(std::move(accepted->task));
        else if (auto* rejected = std::get_if<OfferAuthorization::Rejected>(&verdict->value))
            rejections.push_back(std::move(rejected->rejection));
    }

    // Restart reconciliation must learn of this session before the Gateway hears of any
    // acceptance in it.
    if (!claimed.empty()) {
        auto remembered = co_await remember_current_session(context);
        if (!remembered) {
            give_back();
            co_return fail(std::move(remembered).error());
        }
    }
    // The decisions are about to be posted: their entries are used up.
    for (const auto& consumed : decided) {
        if (auto removed = broker_remove(context.broker, consumed.entry.approval.approval_id.view()); !removed) {
            give_back();
            co_return fail(std::move(removed).error());
        }
    }

    std::vector<asio::awaitable<Status>> acceptances;
    for (const auto& task : claimed) {
        auto body = context.credentials.with("accepted", protocol::TaskAccepted{task.offer().task_id}.to_json());
        std::string origin = context.state.gateway;
        acceptances.push_back(owned_post(context.client, std::move(origin), gateway::path::accepted, std::move(body)));
    }
    auto accepted = co_await post_concurrently(std::move(acceptances));
    std::vector<ClaimedTask> confirmed;
    for (std::size_t slot = 0; slot < claimed.size(); ++slot) {
        if (accepted[slot].crash)
            err_line("Agent task acceptance worker failed: {}", *accepted[slot].crash);
        else if (!accepted[slot].status)
            err_line("Agent task acceptance failed: {}", accepted[slot].status.error());
        else
            confirmed.push_back(std::move(claimed[slot]));
    }

    // Rejections start only after every acceptance has ended.
    std::vector<asio::awaitable<Status>> rejection_posts;
    for (const auto& rejection : rejections) {
        auto body = rejection_body(context.credentials, rejection);
        std::string origin = context.state.gateway;
        rejection_posts.push_back(
            owned_post(context.client, std::move(origin), gateway::path::rejected, std::move(body)));
    }
    auto rejected = co_await post_concurrently(std::move(rejection_posts));
    for (const auto& ending : rejected) {
        if (ending.crash)
            err_line("Agent task rejection worker failed: {}", *ending.crash);
        else if (!ending.status)
            err_line("Agent task rejection update failed: {}", ending.status.error());
    }

    co_return confirmed;
}

}  // namespace quarvel::agent
