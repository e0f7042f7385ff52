// The accept loop every Gateway server here runs (the reference Gateway and the tests' fake):
// take connections until the listener is closed, hand each one on.
#pragma once

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarvel::gateway {

// Calls `serve(socket)` for each accepted connection; ends once `acceptor` is closed. A failed
// accept while it is open (a peer gone before it was taken, no descriptor left) is skipped, so
// one bad connection never stops the server.
template <class Serve>
boost::asio::awaitable<void> accept_until_closed(boost::asio::ip::tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            if (!acceptor.is_open()) co_return;
            continue;
        }
        serve(std::move(socket));
    }
}

}  // namespace quarvel::gateway
