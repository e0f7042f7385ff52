// Timers on the agent's clock.
#include "config/clock_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::agent {

namespace asio = boost::asio;

asio::awaitable<bool> wait_until(const Clock& clock, SteadyTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto step = clock.wait_step();
    for (;;) {
        const auto now = clock.steady_now();
        if (now >= deadline) co_return true;
        auto left = deadline - now;
        if (step && left > *step) left = *step;
        // Asio saturates a sleep past the end of its time range.
        timer.expires_after(left);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return false;
    }
}

asio::awaitable<bool> wait_for(const Clock& clock, Millis delay) {
    const auto now = clock.steady_now();
    const auto room = SteadyTime::max() - now;
    co_return co_await wait_until(clock, delay > room ? SteadyTime::max() : now + delay);
}

}  // namespace quarvel::agent
