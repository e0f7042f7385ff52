// Runs the real console server in-process on 127.0.0.1 (port 0 unless told otherwise) with a
// session store, broker and runtime client the test holds, and talks to it over real HTTP:
// raw bytes in, one parsed response out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/timing.hpp"
#include "console/console_state.hpp"

namespace quarvel::agent::testing {

// A session as the run loop publishes it.
protocol::DeviceAccepted session(std::string_view id, std::string_view mode = "guarded",
                                 std::string_view token = "tok-1");

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection without answering

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
};

// The console, serving `state` from two runtime threads until destroyed.
class ConsoleUnderTest {
public:
    explicit ConsoleUnderTest(std::shared_ptr<LocalOAuthState> state, std::string bind = "127.0.0.1:0");
    ~ConsoleUnderTest();
    // Stops serving and joins the serving threads; the destructor does the same.
    void stop();
    ConsoleUnderTest(const ConsoleUnderTest&) = delete;
    ConsoleUnderTest& operator=(const ConsoleUnderTest&) = delete;

    unsigned short port() const { return port_; }

    // Sends `raw` as is on a fresh connection and reads one response.
    Reply exchange(std::string_view raw) const;
    // The same, reading `count` responses from the one connection.
    std::vector<Reply> exchange_many(std::string_view raw, std::size_t count) const;
    // GET or POST with the given Host header (none when empty), closing after the answer.
    Reply get(std::string_view target, std::string_view host = "127.0.0.1:28789") const;
    Reply post_form(std::string_view target, std::string_view body, std::string_view host = "127.0.0.1:28789",
                    std::string_view content_type = "application/x-www-form-urlencoded") const;

private:
    std::shared_ptr<LocalOAuthState> state_;
    boost::asio::io_context io_{2};
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
};

// Form encoding of one value ("+" for space, %XX for everything but unreserved bytes).
std::string form_encode(std::string_view value);

}  // namespace quarvel::agent::testing
