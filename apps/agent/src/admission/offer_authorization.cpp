#include "admission/offer_authorization.hpp"

#include <fmt/format.h>

#include "command_guard/command_guard.hpp"
#include "tools/tool_table.hpp"
#include "tools/write_fence.hpp"

namespace quarvel::agent {
namespace {

bool runs_command(std::string_view tool) {
    const ToolRow* row = tool_row(tool);
    return row && row->runs_command;
}

bool writes_path(std::string_view tool) {
    const ToolRow* row = tool_row(tool);
    return row && row->writes_path;
}

OfferAuthorization builtin_verdict(TaskAdmission admission, const protocol::TaskOffer& offer) {
    return std::visit(
        [&](auto&& verdict) -> OfferAuthorization {
            using V = std::decay_t<decltype(verdict)>;
            if constexpr (std::is_same_v<V, TaskAdmission::Admitted>)
                return {OfferAuthorization::Accepted{ClaimedTask{ClaimedTask::Builtin{offer}}}};
            else if constexpr (std::is_same_v<V, TaskAdmission::ApprovalRequired>)
                return {OfferAuthorization::ApprovalRequired{std::move(verdict.approval)}};
            else
                return {OfferAuthorization::Rejected{std::move(verdict.rejection)}};
        },
        std::move(admission.value));
}

OfferAuthorization component_verdict(ComponentAdmission admission, const protocol::TaskOffer& offer,
                                     OfferRoute::Component& route, const OfferContext& context) {
    return std::visit(
        [&](auto&& verdict) -> OfferAuthorization {
            using V = std::decay_t<decltype(verdict)>;
            if constexpr (std::is_same_v<V, ComponentAdmission::Authorized>)
                return {OfferAuthorization::Accepted{ClaimedTask{ClaimedTask::Component{
                    offer, ComponentExecutionPlan{std::move(verdict.execution), std::move(route.component_dir),
                                                  std::move(route.manifest), context.fence}}}}};
            else if constexpr (std::is_same_v<V, ComponentAdmission::ApprovalRequired>)
                return {OfferAuthorization::ApprovalRequired{std::move(verdict.approval)}};
            else
                return {OfferAuthorization::Rejected{std::move(verdict.rejection)}};
        },
        std::move(admission.value));
}

OfferAuthorization error(std::string message) { return {OfferAuthorization::Error{std::move(message)}}; }

}  // namespace

Result<std::optional<ComponentFence>> configured_component_fence(const Settings& settings,
                                                                 const WriteRoots& write_roots) {
    QUARVEL_TRY(on, write_fence_enabled(settings));
    if (!on) return std::optional<ComponentFence>{};
    return std::optional<ComponentFence>{ComponentFence{write_roots, agent_state_dir(settings)}};
}

Result<OfferContext> OfferContext::from_settings(const Settings& settings) {
    QUARVEL_TRY(write_roots, configured_write_roots(settings));
    QUARVEL_TRY(fence, configured_component_fence(settings, write_roots));
    // Qualified: inside OfferContext the bare names are its own members.
    return OfferContext{std::move(write_roots), agent::blocked_commands(settings), agent::component_root(settings),
                        std::move(fence)};
}

const protocol::TaskOffer& ClaimedTask::offer() const {
    return std::visit([](const auto& task) -> const protocol::TaskOffer& { return task.offer; }, value);
}

std::optional<ToolRequirement> builtin_tool_requirement(std::string_view tool) {
    auto row = tool_capability(tool);
    if (!row) return std::nullopt;
    std::optional<std::string> scope;
    if (row->scope_argument) scope = std::string(*row->scope_argument);
    return ToolRequirement{must(Capability::create(std::string(row->capability)), "tool table capability must be valid"),
                           std::move(scope)};
}

std::optional<protocol::TaskRejected> command_guard_rejection(const protocol::TaskOffer& offer,
                                                              const std::set<std::string>& blocked_names) {
    if (!runs_command(offer.tool) || !offer.arguments.is_object()) return std::nullopt;
    auto command = offer.arguments.find("command");
    if (command == offer.arguments.end() || !command->is_string()) return std::nullopt;
    auto refusal = blocked_command_in(command->get_ref<const std::string&>(), blocked_names);
    if (!refusal) return std::nullopt;
    return reject(offer, "system_boundary_command_blocked", refusal->message());
}

std::optional<protocol::TaskRejected> write_root_rejection(const protocol::TaskOffer& offer,
                                                           const WriteRoots& write_roots) {
    if (!writes_path(offer.tool) || write_target_allowed(offer.arguments, write_roots)) return std::nullopt;
    return reject(offer, "write_root_denied", "filesystem write target is outside configured Quarvel write workspaces");
}

OfferAuthorization authorize_offer(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                   const OfferContext& context, OfferRouter& router) {
    if (auto rejection = command_guard_rejection(offer, context.blocked_commands))
        return {OfferAuthorization::Rejected{std::move(*rejection)}};
    if (auto rejection = write_root_rejection(offer, context.write_roots))
        return {OfferAuthorization::Rejected{std::move(*rejection)}};

    auto route = router.route(offer);
    if (!route) return error(std::move(route).error());
    auto* component = std::get_if<OfferRoute::Component>(&route->value);
    if (!component) return builtin_verdict(kernel.submit(offer, kernel.now()), offer);
    auto admission = submit_component(kernel, component->manifest, component->task, kernel.now());
    return component_verdict(std::move(admission), offer, *component, context);
}

OfferAuthorization authorize_offer(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                   const OfferContext& context) {
    OfferRouter router(context.component_root);
    return authorize_offer(kernel, offer, context, router);
}

OfferAuthorization resolve_offer_approval(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                          const protocol::ApprovalRequested& approval, ApprovalDecision decision,
                                          const OfferContext& context, OfferRouter& router) {
    auto route = router.route(offer);
    if (!route) return error(std::move(route).error());
    auto* component = std::get_if<OfferRoute::Component>(&route->value);
    if (!component) {
        auto verdict = kernel.resolve(approval.approval_id, decision, kernel.now());
        if (!verdict) return error(std::string(authorization_error_text(verdict.error())));
        return builtin_verdict(std::move(*verdict), offer);
    }
    auto admission =
        resolve_component(kernel, component->manifest, component->task, approval.approval_id, decision, kernel.now());
    if (!admission) return error(admission.error().message());
    return component_verdict(std::move(*admission), offer, *component, context);
}

OfferAuthorization resolve_offer_approval(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                          const protocol::ApprovalRequested& approval, ApprovalDecision decision,
                                          const OfferContext& context) {
    OfferRouter router(context.component_root);
    return resolve_offer_approval(kernel, offer, approval, decision, context, router);
}

}  // namespace quarvel::agent
