// The HTTPS front of the Gateway: Boost.Beast over TLS, HTTP/1.1 keep-alive, one thread
// running every connection as a coroutine, bounded requests, long-polled task offers and
// optional fault injection per path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/service.hpp"
#include "gateway/store.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::gateway {

// A fault for requests to one path, for soak and failure tests: for every request, or for each
// request independently with a chance.
struct FaultRule {
    // Transport faults:
    // Cut handles the request, so its change is recorded, and then closes the connection halfway
    // through the answer: the client cannot tell whether it took effect.
    //
    // Hostile answers, well formed but wrong on purpose (each handles the request in full):
    // Interval   a connect answer's heartbeat_interval_ms is any u64, edge values often;
    // ModeCase   a connect answer's security_mode in random letter case;
    // Flood      a task poll answered with up to ten times max_tasks offers;
    // Repeat     a task poll whose offers each appear twice or three times;
    // Reoffer    a task poll that also offers tasks this session accepted and has not finished;
    // Truncated  a 2xx answer whose body is cut to its first half, sent as a complete message;
    // CancelFlood a cancellation poll answered with 65 to 5000 ids, mostly of tasks never seen.
    enum class Kind { Delay, Drop, Status, Garbage, Cut, Interval, ModeCase, Flood, Repeat, Reoffer, Truncated,
                      CancelFlood };
    std::string path;
    Kind kind = Kind::Status;
    unsigned value = 0;  // milliseconds for Delay, the status for Status
    double chance = 1.0;  // 0 < chance <= 1
    std::string text;     // the KIND[:VALUE] part, as logged
};

// "PATH=delay:MS", "PATH=drop", "PATH=status:CODE", "PATH=garbage", "PATH=cut", or a hostile
// answer ("PATH=interval", "mode-case", "flood", "repeat", "reoffer", "truncated", "cancel-flood"),
// each optionally followed by "@CHANCE" (a decimal number above 0 and at most 1).
Result<FaultRule> parse_fault_rule(std::string_view spec);

struct ServerOptions {
    std::string listen_address = "127.0.0.1";
    unsigned short port = 0;  // 0: chosen by the system
    std::string certificate_chain_pem;
    std::string private_key_pem;
    // How long an empty task poll is held open; it ends early when a task arrives.
    std::chrono::milliseconds poll_hold{1500};
    // How often the database is checked for commits by other processes (operator commands).
    std::chrono::milliseconds watch_interval{25};
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};   // between requests on one connection
    std::chrono::milliseconds request_timeout{30'000};  // to read or write one message
    std::size_t max_connections = 256;
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 4 * 1024 * 1024;
    Limits limits;
    // Rules for one path are tried in order; the first whose chance comes up applies.
    std::vector<FaultRule> faults;
    std::optional<std::uint64_t> fault_seed;  // the chance draws; a random seed when unset
    // When set, one JSON line per request is appended there (see apps/gateway/README.md), so a
    // soak can check the client's pace and what it did with each answer.
    std::filesystem::path trace_file;
    WallClock clock = system_wall_clock();
    bool log_requests = true;
};

class Server {
public:
    // Opens its own connection to the database, binds and starts serving on a thread of its own.
    static Result<std::unique_ptr<Server>> start(const std::filesystem::path& database, ServerOptions options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    // Task polls being held open right now; for observing the server (and in tests).
    std::size_t held_polls() const;
    // Closes the listener and every connection, and joins the thread. Safe to call twice.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::gateway
