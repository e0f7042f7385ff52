// The Gateway's endpoints as plain functions of a request body: strict decoding of what the
// device sent, the Store operation, and the answer. The HTTPS server adds transport, long
// polling and fault injection around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/store.hpp"

namespace quarvel::gateway {

// Milliseconds since the Unix epoch; a seam so tests can move time.
using WallClock = std::function<std::uint64_t()>;
WallClock system_wall_clock();

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string device;  // the device the request named, for the log; "-" when none
};

// A decoded poll of either kind (task offers or cancellations).
struct PollRequest {
    Credentials credentials;
    std::uint32_t max_tasks = 0;
};

class Service {
public:
    Service(Store& store, WallClock clock, Limits limits) : store_(store), clock_(std::move(clock)), limits_(limits) {}

    // Answers one POST to `path`. The task poll is answered at once here; holding it open is
    // the server's business (see begin_poll).
    Reply handle(std::string_view path, std::string_view body);

    // For a held task poll: decode and check the session once, then ask for offers on every wake.
    Outcome<PollRequest> begin_poll(std::string_view body);
    Reply offers(const PollRequest& poll);
    // True when the device has offers or cancellations waiting, so a held poll should end.
    bool poll_should_end(const PollRequest& poll);

    std::uint64_t now() const { return clock_(); }

private:
    Outcome<Json> dispatch(std::string_view path, std::string_view body, std::string& device);

    Store& store_;
    WallClock clock_;
    Limits limits_;
};

// The answer for a refusal: its status and its text as a plain-text body.
Reply refusal_reply(const Refusal& refusal);

}  // namespace quarvel::gateway
