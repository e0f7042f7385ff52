// The loopback console's server task: it binds the configured address, says so on stdout,
// and serves the console's routes until the process ends. A failure ends the console only;
// the agent goes on without it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/settings.hpp"
#include "config/timing.hpp"
#include "console/console_state.hpp"
#include "gateway/http_client.hpp"
#include "quarvel/core/result.hpp"
#include "state/enrollment_state.hpp"

namespace quarvel::agent {

// A listener on the first address `bind` ("host:port") resolves to that can be bound, on the
// awaiting coroutine's executor. Error: "bind local OAuth helper {bind}: {error}", the error
// being "could not resolve to any address" when nothing resolves.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> open_console_listener(std::string bind);

// Accepts and serves connections, each on a strand of its own, at most
// `state->limits.max_connections` at once. Returns only when accepting fails for good:
// "local OAuth helper failed: {error}".
boost::asio::awaitable<Status> serve_console(boost::asio::ip::tcp::acceptor& listener,
                                             const std::shared_ptr<const LocalOAuthState>& state);

// The whole task: bind, "AGENT_LOCAL_OAUTH_READY bind={bind}" on stdout, serve; when it ends
// with an error, "Agent local OAuth helper stopped: {error}" on stderr. Its arguments are taken
// by value: the coroutine outlives the expression that spawns it.
boost::asio::awaitable<void> serve_local_oauth(std::string bind, std::shared_ptr<const LocalOAuthState> state);

// Everything the console shares with the run loop.
struct LoopbackConsoleInputs {
    const Settings& settings;            // the bind address and the host name
    const EnrollmentState& enrollment;   // device id and Gateway origin
    std::shared_ptr<SessionStore> sessions;
    std::shared_ptr<SharedApprovalBroker> broker;
    std::shared_ptr<HttpClient> client;  // the runtime client
    std::shared_ptr<const Clock> clock;
    const Timing& timing;
};

// Starts the console task detached, beside the caller (on the same runtime, never on the
// caller's strand). The caller does not wait for it or watch it.
void spawn_loopback_console(const boost::asio::any_io_executor& executor, const LoopbackConsoleInputs& inputs);

}  // namespace quarvel::agent
