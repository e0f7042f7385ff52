// The one tool the agent runs itself.
#pragma once

#include <optional>

#include "quarvel/protocol/records.hpp"

namespace quarvel::agent {

// "agent.echo" answers {"echo": <the offer's arguments, unchanged>}; every other tool has
// no built-in executor and gives nothing.
std::optional<json::Json> execute_builtin(const protocol::TaskOffer& offer);

}  // namespace quarvel::agent
