// One POST of a JSON record to a Gateway endpoint with the runtime client. Shared by every
// request of a session so that URL building and body encoding happen in one place.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_client.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::agent {

// The text of a Gateway request body. Texts that are not UTF-8 cannot occur in validated
// records; if one did, it is sent with U+FFFD.
std::string gateway_body_text(const json::Json& body);

// POSTs `body` to the Gateway origin (trailing "/" removed) followed by `path`.
boost::asio::awaitable<Result<HttpResponse, TransportError>> post_to_gateway(HttpClient& client,
                                                                            std::string_view gateway,
                                                                            std::string_view path,
                                                                            const json::Json& body);

}  // namespace quarvel::agent
