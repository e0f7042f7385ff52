// Turns SIGTERM and SIGINT into a shutdown request: the first one sets the shared shutdown
// flag, which the run loop and every long wait observe, so the agent drains and stops cleanly
// instead of being killed. The registrations stay in force for the life of the process, so a
// second signal during the drain changes nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "quarvel/core/result.hpp"
#include "runtime/progress.hpp"

namespace quarvel::agent {

// Adds SIGTERM, then SIGINT, to `signals`. Errors: "install SIGTERM handler: {error}",
// "install Ctrl-C handler: {error}".
Status register_shutdown_signals(boost::asio::signal_set& signals);

// Registers SIGTERM and SIGINT on `signals` and completes with success when one of them
// arrives, or with an error text. The registrations last as long as `signals` does: keep it
// alive to keep the default action (termination) away.
boost::asio::awaitable<Status> wait_for_shutdown_signal(boost::asio::signal_set& signals);

// Creates the flag (false), registers for the signals before returning, so no early signal
// can kill the process, and starts a detached listener on `executor`. On the first signal the
// listener sets the flag and writes "AGENT_SHUTDOWN_REQUESTED" to stderr; it then keeps
// waiting and ignores further signals. On failure it writes
// "Agent shutdown signal handler failed: {error}" and the flag stays false.
ShutdownFlag install_shutdown_flag(const boost::asio::any_io_executor& executor);

}  // namespace quarvel::agent
