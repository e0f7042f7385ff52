// The console's routes: which handler answers a request, after its query or form is read.
// Unknown paths get a plain 404, other methods on a known path a plain 405, and the favicon
// and the browser's devtools probe an empty 204 without the Host check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "console/console_state.hpp"
#include "console/page_security.hpp"

namespace quarvel::agent {

boost::asio::awaitable<ConsoleResponse> route_console_request(const LocalOAuthState& state,
                                                              const ConsoleRequest& request);

}  // namespace quarvel::agent
