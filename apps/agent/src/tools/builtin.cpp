#include "tools/builtin.hpp"

namespace quarvel::agent {

std::optional<json::Json> execute_builtin(const protocol::TaskOffer& offer) {
    if (offer.tool != "agent.echo") return std::nullopt;
    json::Json result = json::Json::object();
    result["echo"] = offer.arguments;
    return result;
}

}  // namespace quarvel::agent
