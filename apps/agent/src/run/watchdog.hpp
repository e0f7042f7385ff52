// The systemd watchdog: while the run loop keeps storing progress, "WATCHDOG=1" goes to the
// service manager once per period; when the loop stalls for more than two periods the
// notifications stop, so systemd's watchdog expires and restarts the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/timing.hpp"
#include "quarvel/core/result.hpp"
#include "runtime/progress.hpp"

namespace quarvel::agent {

// The variables systemd sets for the service, as read once from the environment by the caller
// (WATCHDOG_USEC, WATCHDOG_PID, NOTIFY_SOCKET); nothing here reads the environment.
struct WatchdogEnvironment {
    std::optional<std::string> watchdog_usec;
    std::optional<std::string> watchdog_pid;
    std::optional<std::string> notify_socket;
};

// The notification period, or nothing when no watchdog is wanted: WATCHDOG_USEC unset, not an
// unsigned decimal, or 0; or WATCHDOG_PID set to anything but `own_pid`. Otherwise a third of
// the timeout in whole milliseconds, raised to `timing.watchdog_min_period`.
std::optional<Millis> watchdog_period(const WatchdogEnvironment& environment, std::uint64_t own_pid,
                                      const Timing& timing);

// Sends `text` as one datagram, without terminator, to the Unix socket named by
// `notify_socket` (a path, or "@name" for the abstract namespace) from a fresh socket that is
// closed afterwards. Errors: "NOTIFY_SOCKET is unavailable", "create notify socket: {error}",
// "decode abstract notify socket: {error}", "send abstract systemd notification: {error}",
// "send systemd notification: {error}".
Status notify_systemd(const std::optional<std::string>& notify_socket, std::string_view text);

// The watchdog task. Ticks every `period`, the first at once, skipping missed ticks; ends at
// the first tick that finds the shutdown flag set. At each other tick it sends "WATCHDOG=1"
// when the progress timestamp is at most two periods old (a failure writes
// "AGENT_WATCHDOG_NOTIFY_FAILED error={}"), and otherwise writes
// "AGENT_WATCHDOG_WITHHELD control_loop_age_ms={}" and sends nothing.
boost::asio::awaitable<void> run_systemd_watchdog(Millis period, std::optional<std::string> notify_socket,
                                                  ProgressTimestamp progress, ShutdownFlag shutdown,
                                                  std::shared_ptr<const Clock> clock);

// Starts the watchdog task, detached on `executor`, when `environment` asks for one for this
// process (see `watchdog_period`); otherwise does nothing. Returns whether it started.
bool spawn_systemd_watchdog(const boost::asio::any_io_executor& executor, const WatchdogEnvironment& environment,
                            ProgressTimestamp progress, ShutdownFlag shutdown, std::shared_ptr<const Clock> clock,
                            const Timing& timing);

}  // namespace quarvel::agent
