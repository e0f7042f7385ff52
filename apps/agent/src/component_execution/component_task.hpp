// The component task: an offer addressed to one component action, and the request the kernel
// decides it on. Which component serves an offer is admission's routing (admission/offer_route).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "authorization/agent_kernel.hpp"
#include "quarvel/component_runtime/manifest.hpp"
#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"
#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

struct ComponentTask {
    std::optional<std::uint64_t> deadline;
    TaskId task_id;
    IdempotencyKey idempotency_key;
    std::string component;
    std::string action;
    json::Json arguments;

    // The offer the kernel binds approvals and rejections to: same task id, idempotency
    // key, arguments and deadline, tool "component:{component}:{action}".
    protocol::TaskOffer into_offer() const;
};

// What the kernel decides a component request on.
ComponentActionRequest component_request(const component_runtime::ComponentManifest& manifest, const ComponentTask& task);

}  // namespace quarvel::agent
