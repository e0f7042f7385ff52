// The device-side step of linking an assistant: the confirmation page at GET /oauth/approve
// and its POST, which tells the Gateway, inside the current session, that this device
// approves the OAuth request, then sends the browser on to the Gateway's redirect address.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "console/console_state.hpp"
#include "console/page_security.hpp"

namespace quarvel::agent {

// 4 to 96 bytes, starting with the OAuth request prefix.
bool valid_oauth_request_id(std::string_view request_id);

// A valid HTTP header value: no byte below 0x20 but the tab, no 0x7F. Other bytes pass.
bool valid_header_value(std::string_view value);

// The confirmation page with a fresh token for `request_id`, or its 400/503 error page.
ConsoleResponse local_oauth_confirmation_page(const LocalOAuthState& state, const std::string& request_id,
                                              bool refreshed);

// GET /oauth/approve with the query's `request_id`.
ConsoleResponse local_oauth_landing(const LocalOAuthState& state, const ConsoleRequest& request,
                                    const std::string& request_id);

// POST /oauth/approve with the form's `request_id` and `csrf`.
boost::asio::awaitable<ConsoleResponse> local_oauth_confirm(const LocalOAuthState& state, const ConsoleRequest& request,
                                                            const std::string& request_id, const std::string& csrf);

}  // namespace quarvel::agent
