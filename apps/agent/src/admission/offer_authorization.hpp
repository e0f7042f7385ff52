// The gate every task offer passes before the agent commits to it: the blocked-command
// guard and the write-root fence (both hold in every security mode and run before the
// kernel), then routing to an installed component action or to the built-in tools, with
// the agent kernel's verdict.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <variant>

#include "admission/component_admission.hpp"
#include "admission/offer_route.hpp"
#include "authorization/agent_kernel.hpp"
#include "authorization/approval_decision.hpp"
#include "authorization/capability_policy.hpp"
#include "component_execution/authorized_execution.hpp"
#include "config/settings.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// What authorizing an offer needs besides the kernel: read once, when the run starts.
struct OfferContext {
    WriteRoots write_roots;                 // the write-root fence's roots (canonical)
    std::set<std::string> blocked_commands;  // the command guard's names
    ComponentRoot component_root;            // where the components that serve offers live
    std::optional<ComponentFence> fence = std::nullopt;  // the kernel write fence, when turned on

    // The configured write roots, blocked commands, component root and fence; fails as
    // configured_write_roots or configured_component_fence does.
    static Result<OfferContext> from_settings(const Settings& settings);
};

// The kernel write fence over `write_roots` and the state directory when the setting turns it
// on, nothing when it is off; the setting's error otherwise.
Result<std::optional<ComponentFence>> configured_component_fence(const Settings& settings,
                                                                 const WriteRoots& write_roots);

// A task the agent has taken: built-in (the offer only) or component (the offer and its
// execution plan, owned by the claimed task).
struct ClaimedTask {
    struct Builtin {
        protocol::TaskOffer offer;
    };
    struct Component {
        protocol::TaskOffer offer;
        ComponentExecutionPlan plan;
    };
    std::variant<Builtin, Component> value;

    const protocol::TaskOffer& offer() const;
    const Component* component() const { return std::get_if<Component>(&value); }
    bool is_builtin() const { return std::holds_alternative<Builtin>(value); }
};

// The verdict on one offer. An error text aborts the whole batch; everything refused is a
// rejection.
struct OfferAuthorization {
    struct Accepted {
        ClaimedTask task;
    };
    struct ApprovalRequired {
        protocol::ApprovalRequested approval;
    };
    struct Rejected {
        protocol::TaskRejected rejection;
    };
    struct Error {
        std::string message;
    };
    std::variant<Accepted, ApprovalRequired, Rejected, Error> value;

    const Accepted* accepted() const { return std::get_if<Accepted>(&value); }
    const ApprovalRequired* approval_required() const { return std::get_if<ApprovalRequired>(&value); }
    const Rejected* rejected() const { return std::get_if<Rejected>(&value); }
    const Error* error() const { return std::get_if<Error>(&value); }
};

// The built-in tool table in the form the kernel looks tools up in.
std::optional<ToolRequirement> builtin_tool_requirement(std::string_view tool);

// The command guard alone: the rejection for a command in `blocked` found in a
// command-running tool's "command" argument, or nothing.
std::optional<protocol::TaskRejected> command_guard_rejection(const protocol::TaskOffer& offer,
                                                              const std::set<std::string>& blocked);
// The write-root fence alone: the rejection for a path-writing tool ("fs.write") whose target
// is outside the roots, or nothing.
std::optional<protocol::TaskRejected> write_root_rejection(const protocol::TaskOffer& offer,
                                                           const WriteRoots& write_roots);

// Guards, routing (by `router`, which scans the component root once for the batch it serves)
// and the kernel's verdict for a new offer. The time is the kernel's clock.
OfferAuthorization authorize_offer(AgentKernel& kernel, const protocol::TaskOffer& offer, const OfferContext& context,
                                   OfferRouter& router);
// The same for an offer on its own (a batch of one).
OfferAuthorization authorize_offer(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                   const OfferContext& context);

// The same offer once its local approval has been decided, routed by `router`.
OfferAuthorization resolve_offer_approval(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                          const protocol::ApprovalRequested& approval, ApprovalDecision decision,
                                          const OfferContext& context, OfferRouter& router);
// The same for an offer on its own (a batch of one).
OfferAuthorization resolve_offer_approval(AgentKernel& kernel, const protocol::TaskOffer& offer,
                                          const protocol::ApprovalRequested& approval, ApprovalDecision decision,
                                          const OfferContext& context);

}  // namespace quarvel::agent
