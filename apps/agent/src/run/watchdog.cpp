#include "run/watchdog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/clock_wait.hpp"
#include "config/env.hpp"
#include "quarvel/core/event_line.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;

namespace {

std::string errno_text(int code) { return platform::os_error_text(std::error_code(code, std::system_category())); }

// A third of `usec` microseconds in floating-point seconds, truncated to whole milliseconds.
// Split into whole seconds and a rounded nanosecond fraction so that large timeouts cannot
// overflow and exact thirds (10.0 s) do not fall a millisecond short.
std::uint64_t third_in_millis(std::uint64_t usec) {
    const double seconds = static_cast<double>(usec / 1'000'000) + static_cast<double>(usec % 1'000'000) / 1e6;
    const double third = seconds / 3.0;
    double whole = std::floor(third);
    auto nanos = static_cast<std::uint64_t>(std::llround((third - whole) * 1e9));
    if (nanos >= 1'000'000'000) {
        whole += 1.0;
        nanos -= 1'000'000'000;
    }
    return static_cast<std::uint64_t>(whole) * 1000 + nanos / 1'000'000;
}

// The age of the last progress, 0 when the timestamp is ahead of the clock.
std::uint64_t progress_age(const Clock& clock, const ProgressTimestamp& progress) {
    const std::uint64_t now = clock.now_millis();
    const std::uint64_t last = progress->load();
    return now > last ? now - last : 0;
}

}  // namespace

std::optional<Millis> watchdog_period(const WatchdogEnvironment& environment, std::uint64_t own_pid,
                                      const Timing& timing) {
    if (!environment.watchdog_usec) return std::nullopt;
    const auto usec = parse_unsigned_decimal(*environment.watchdog_usec);
    if (!usec || *usec == 0) return std::nullopt;
    if (environment.watchdog_pid) {
        const auto pid = parse_unsigned_decimal(*environment.watchdog_pid);
        if (!pid || *pid != own_pid) return std::nullopt;
    }
    const Millis period(static_cast<Millis::rep>(third_in_millis(*usec)));
    return std::max(period, timing.watchdog_min_period);
}

Status notify_systemd(const std::optional<std::string>& notify_socket, std::string_view text) {
    if (!notify_socket) return fail("NOTIFY_SOCKET is unavailable");
    const std::string& value = *notify_socket;

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("create notify socket: {}", errno_text(errno)));
    platform::FileDescriptor socket(fd);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = offsetof(sockaddr_un, sun_path);
    const bool abstract = !value.empty() && value.front() == '@';
    const char* send_context = abstract ? "send abstract systemd notification" : "send systemd notification";
    if (abstract) {
        // The leading zero byte takes the place of "@", so the whole value must fit sun_path.
        if (value.size() > sizeof(address.sun_path))
            return fail(fmt::format("decode abstract notify socket: {}", errno_text(ENAMETOOLONG)));
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, value.data() + 1, value.size() - 1);
        length += static_cast<socklen_t>(value.size());
    } else {
        // A path needs its terminating zero byte inside sun_path, and may not hold one earlier.
        if (value.size() >= sizeof(address.sun_path))
            return fail(fmt::format("{}: {}", send_context, errno_text(ENAMETOOLONG)));
        if (value.find('\0') != std::string::npos)
            return fail(fmt::format("{}: {}", send_context, errno_text(EINVAL)));
        std::memcpy(address.sun_path, value.data(), value.size());
        if (!value.empty()) length += static_cast<socklen_t>(value.size() + 1);
    }

    // Never block a runtime thread on a full receive queue: a lost notification is followed
    // by the next tick's.
    ssize_t sent = 0;
    do {
        sent = ::sendto(socket.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail(fmt::format("{}: {}", send_context, errno_text(errno)));
    return {};
}

asio::awaitable<void> run_systemd_watchdog(Millis period, std::optional<std::string> notify_socket,
                                           ProgressTimestamp progress, ShutdownFlag shutdown,
                                           std::shared_ptr<const Clock> clock) {
    period = std::max(period, Millis(1));  // a zero period would spin
    const auto step = std::chrono::duration_cast<SteadyTime::duration>(period);
    const auto allowed_age = static_cast<std::uint64_t>(period.count()) * 2;
    auto next_tick = clock->steady_now();
    for (;;) {
        if (!co_await wait_until(*clock, next_tick)) co_return;  // the runtime is shutting down
        if (shutdown_requested(shutdown)) co_return;

        const std::uint64_t age = progress_age(*clock, progress);
        if (age <= allowed_age) {
            if (auto sent = notify_systemd(notify_socket, "WATCHDOG=1"); !sent)
                err_line("AGENT_WATCHDOG_NOTIFY_FAILED error={}", sent.error());
        } else {
            err_line("AGENT_WATCHDOG_WITHHELD control_loop_age_ms={}", age);
        }

        // Missed ticks are skipped: the next tick is the first one of the regular schedule
        // that is still ahead, never a burst of late ones.
        next_tick += step;
        const auto now = clock->steady_now();
        if (next_tick <= now) next_tick += step * ((now - next_tick) / step + 1);
    }
}

bool spawn_systemd_watchdog(const asio::any_io_executor& executor, const WatchdogEnvironment& environment,
                            ProgressTimestamp progress, ShutdownFlag shutdown, std::shared_ptr<const Clock> clock,
                            const Timing& timing) {
    const auto period = watchdog_period(environment, static_cast<std::uint64_t>(::getpid()), timing);
    if (!period) return false;
    asio::co_spawn(executor,
                   run_systemd_watchdog(*period, environment.notify_socket, std::move(progress), std::move(shutdown),
                                        std::move(clock)),
                   asio::detached);
    return true;
}

}  // namespace quarvel::agent
