#include "admission/claiming.hpp"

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

Status broker_register(SharedApprovalBroker& broker, const protocol::ApprovalRequested& approval) {
    auto held = broker.lock();
    if (!held) return fail(std::string(kApprovalStatePoisoned));
    (*held)->register_approval(approval);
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
asio::awaitable<OfferAuthorization> authorize_on_pool(ClaimContext& context, const TaskOffer& offer) {
    auto job = [&context, &offer] { return authorize_offer(context.kernel, offer, context.offers); };
    co_return co_await run_blocking(context.pool, std::move(job));
}

asio::awaitable<OfferAuthorization> resolve_on_pool(ClaimContext& context, const TaskOffer& offer,
                                                    const LocalApprovalEntry& entry, ApprovalDecision decision) {
    auto job = [&context, &offer, &entry, decision] {
        return resolve_offer_approval(context.kernel, offer, entry.approval, decision, context.offers);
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

asio::awaitable<Result<std::vector<ClaimedTask>>> claim_task_batch(ClaimContext& context,
                                                                   std::vector<TaskOffer> offers) {
    if (!DeviceId::create(context.state.device_id)) co_return fail("invalid device id in Agent state");

    std::vector<ClaimedTask> claimed;
    std::vector<protocol::TaskRejected> rejections;
    for (const auto& offer : offers) {
        auto entry = broker_entry(context.broker, offer.task_id);
        if (!entry) co_return fail(std::move(entry).error());

        std::optional<OfferAuthorization> verdict;
        if (!*entry) {
            verdict = co_await authorize_on_pool(context, offer);
        } else {
            const auto decision = recorded_decision(**entry, context.clock.now_millis());
            if (!decision) continue;  // still waiting for the user; the Gateway offers it again
            verdict = co_await resolve_on_pool(context, offer, **entry, *decision);
            if (auto removed = broker_remove(context.broker, (*entry)->approval.approval_id.view()); !removed)
                co_return fail(std::move(removed).error());
        }

        if (auto* accepted = std::get_if<OfferAuthorization::Accepted>(&verdict->value)) {
            claimed.push_back(std::move(accepted->task));
        } else if (auto* rejected = std::get_if<OfferAuthorization::Rejected>(&verdict->value)) {
            rejections.push_back(std::move(rejected->rejection));
        } else if (auto* held = std::get_if<OfferAuthorization::ApprovalRequired>(&verdict->value)) {
            auto body = context.credentials.with("approval", held->approval.to_json());
            auto waiting = co_await post_task_update(context.client, context.state.gateway,
                                                     gateway::path::local_approval_wait, std::move(body));
            if (!waiting) co_return fail(std::move(waiting).error());
            if (auto registered = broker_register(context.broker, held->approval); !registered)
                co_return fail(std::move(registered).error());
            err_line("AGENT_LOCAL_APPROVAL_REQUIRED approval_id={} task_id={} url=http://127.0.0.1:28789/approvals",
                     held->approval.approval_id, held->approval.task_id);
        } else {
            co_return fail(std::move(std::get<OfferAuthorization::Error>(verdict->value).message));
        }
    }

    // Restart reconciliation must learn of this session before the Gateway hears of any
    // acceptance in it.
    if (!claimed.empty()) {
        auto remembered = co_await remember_current_session(context);
        if (!remembered) co_return fail(std::move(remembered).error());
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
