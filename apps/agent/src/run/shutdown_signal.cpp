#include "run/shutdown_signal.hpp"

#include <csignal>
#include <memory>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarvel/core/event_line.hpp"
#include "quarvel/platform/io.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;

namespace {

std::string error_text(const boost::system::error_code& error) {
    return platform::os_error_text(std::error_code(error.value(), std::system_category()));
}

asio::awaitable<void> listen_for_shutdown(ShutdownFlag flag, std::shared_ptr<asio::signal_set> signals,
                                          Status registered) {
    Status status = std::move(registered);
    if (status) status = co_await wait_for_shutdown_signal(*signals);
    if (!status) {
        err_line("Agent shutdown signal handler failed: {}", status.error());
        co_return;
    }
    flag->store(true);
    err_line("AGENT_SHUTDOWN_REQUESTED");
    // Keeping a wait pending keeps `signals`, and with it the registrations, alive: without
    // them a second SIGTERM would take its default action and kill the draining agent.
    for (;;) {
        auto [error, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)signal;
        if (error) co_return;  // the runtime is shutting down
    }
}

}  // namespace

Status register_shutdown_signals(asio::signal_set& signals) {
    boost::system::error_code error;
    signals.add(SIGTERM, error);
    if (error) return fail(fmt::format("install SIGTERM handler: {}", error_text(error)));
    signals.add(SIGINT, error);
    if (error) return fail(fmt::format("install Ctrl-C handler: {}", error_text(error)));
    return {};
}

asio::awaitable<Status> wait_for_shutdown_signal(asio::signal_set& signals) {
    if (auto registered = register_shutdown_signals(signals); !registered) co_return registered;
    auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (error) co_return fail(fmt::format("wait for shutdown signal: {}", error_text(error)));
    co_return Status{};
}

ShutdownFlag install_shutdown_flag(const asio::any_io_executor& executor) {
    ShutdownFlag flag = make_shutdown_flag();
    auto signals = std::make_shared<asio::signal_set>(executor);
    Status registered = register_shutdown_signals(*signals);
    asio::co_spawn(executor, listen_for_shutdown(flag, std::move(signals), std::move(registered)), asio::detached);
    return flag;
}

}  // namespace quarvel::agent
