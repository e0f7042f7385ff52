// The component task: an offer addressed to one component action. Which component serves an
// offer is admission's routing (admission/offer_route), and admission puts it to the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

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
    protocol::TaskOffer into_offer() const {
        return protocol::TaskOffer{task_id, fmt::format("component:{}:{}", component, action), arguments,
                                   idempotency_key, deadline};
    }
};

}  // namespace quarvel::agent
