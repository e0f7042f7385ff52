// Runs one coroutine to completion on a fresh io_context served by `io_threads` threads and
// returns its value. An exception escaping the coroutine is rethrown in the caller.
//
//   auto result = run_async(2, client->post_json(url, body));
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quarvel::testing {

namespace detail {
inline void run_threads(boost::asio::io_context& io, unsigned io_threads) {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T run_async(unsigned io_threads, boost::asio::awaitable<T> work) {
    boost::asio::io_context io(static_cast<int>(io_threads));
    std::exception_ptr error;
    auto note = [&error](std::exception_ptr e) { error = e; };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(work), note);
        detail::run_threads(io, io_threads);
        if (error) std::rethrow_exception(error);
    } else {
        // Stored through a wrapper so T need not be default-constructible.
        std::optional<T> value;
        boost::asio::co_spawn(io, detail::store_result(std::move(work), value), note);
        detail::run_threads(io, io_threads);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

template <class T>
T run_async(boost::asio::awaitable<T> work) {
    return run_async<T>(1, std::move(work));
}

}  // namespace quarvel::testing
