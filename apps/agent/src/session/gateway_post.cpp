#include "session/gateway_post.hpp"

#include "quarvel/protocol/gateway_contract.hpp"

namespace quarvel::agent {

std::string gateway_body_text(const json::Json& body) {
    return body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

boost::asio::awaitable<Result<HttpResponse, TransportError>> post_to_gateway(HttpClient& client,
                                                                            std::string_view gateway,
                                                                            std::string_view path,
                                                                            const json::Json& body) {
    co_return co_await client.post_json(gateway::endpoint_url(gateway, path), gateway_body_text(body));
}

}  // namespace quarvel::agent
