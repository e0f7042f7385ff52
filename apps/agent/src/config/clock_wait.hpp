// Waits on the agent's clock: the one place that arms a timer. A clock that moves other than
// with the system's monotonic time (a test's) is read again every wait step, so moving it on
// ends a wait as the passing of real time would.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"

namespace quarvel::agent {

// Completes with true once `clock` reads `deadline` or later, with false when the wait was
// cancelled (the awaiting operation is being abandoned). `clock` must outlive the wait.
boost::asio::awaitable<bool> wait_until(const Clock& clock, SteadyTime deadline);

// The same, `delay` from now.
boost::asio::awaitable<bool> wait_for(const Clock& clock, Millis delay);

}  // namespace quarvel::agent
