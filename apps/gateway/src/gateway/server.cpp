/*
 * Serves the gateway's HTTPS endpoints from one background thread, whose io_context runs a
 * coroutine for the acceptor, one for the database watch and one per connection. Server::start
 * opens the store, binds the port and starts the thread; a request is then read, matched against
 * the fault rules, answered through Service, traced and written. Polls that find nothing wait on
 * timers, which a change of the store's data version cancels early. Connection, poll and fault
 * state needs no lock because it stays on that thread; stop sets an atomic flag, posts the closing
 * work there and joins.
 */
#include "gateway/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "quarvel/core/event_line.hpp"
#include "quarvel/gateway/accept_loop.hpp"
#include "quarvel/protocol/gateway_contract.hpp"
#include "quarvel/protocol/json.hpp"

namespace quarvel::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// With this token an awaited operation returns its error code in a tuple instead of throwing, so a
// timeout, a cancelled timer or a closed socket is handled as an ordinary value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The paths passed on to the service. answer gives 404 for others, and draw_fault ignores them, so
// a fault rule for another path does not fire.
constexpr std::string_view known_paths[] = {
    path::enroll,    path::request_enrollment, path::challenge,           path::connect,
    path::heartbeat, path::resume,             path::poll_batch,          path::accepted,
    path::rejected,  path::local_approval_wait, path::completed,          path::reconcile_completion,
    path::cancellations, path::oauth_approve_from_device};

// Compares the whole request target, so a known path followed by a query string does not match.
bool known_path(std::string_view target) {
    for (auto known : known_paths)
        if (known == target) return true;
    return false;
}

// Takes decimal digits only, and all of the text: "250" gives 250, while an empty text, "-1",
// "250ms" or a number too large for unsigned gives nullopt.
std::optional<unsigned> parse_number(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A chance as a plain decimal number: above 0 and at most 1.
std::optional<double> parse_chance(std::string_view text) {
    // The character test keeps out a minus sign, exponents, "inf" and "nan", which from_chars
    // would accept. "1.2.3" passes it but is refused below, since parsing stops at the second
    // point.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !(value > 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

// A path is logged as received, shortened so one hostile request cannot flood the log.
std::string loggable(std::string_view target) {
    constexpr std::size_t limit = 200;
    return std::string(target.substr(0, limit));
}

// Maps the kinds that take no value and alter an otherwise normal answer; parse_fault_rule matches
// drop, garbage, cut, delay and status itself.
std::optional<FaultRule::Kind> hostile_kind(std::string_view name) {
    using Kind = FaultRule::Kind;
    static constexpr std::pair<std::string_view, Kind> kinds[] = {
        {"interval", Kind::Interval}, {"mode-case", Kind::ModeCase}, {"flood", Kind::Flood},
        {"repeat", Kind::Repeat},     {"reoffer", Kind::Reoffer},    {"truncated", Kind::Truncated},
        {"cancel-flood", Kind::CancelFlood}};
    for (const auto& [text, kind] : kinds)
        if (text == name) return kind;
    return std::nullopt;
}

// Any u64 a Gateway could send as a heartbeat interval: half the time an edge of some range a
// client might compute with (0, around 500, a day, 2^32, the largest count of milliseconds whose
// nanoseconds fit 63 bits, 2^53, the multiples of 2^58 whose nanoseconds wrap to 0 in 64 bits,
// 2^63, 2^64 - 1), else a number of random bit length, so every magnitude comes up.
std::uint64_t hostile_interval(std::mt19937_64& random) {
    constexpr std::uint64_t one = 1;
    static constexpr std::uint64_t edges[] = {0, 1, 499, 500, 501, 86'400'000, 86'400'001,
                                              0xffff'ffff, one << 32, 9'223'372'036'854, 9'223'372'036'855,
                                              one << 53, one << 58, one << 59, one << 60, one << 61, one << 62,
                                              (one << 63) - 1, one << 63, ~std::uint64_t{0}};
    if (random() % 2 == 0) return edges[random() % std::size(edges)];
    const unsigned bits = static_cast<unsigned>(random() % 65);
    // Zero bits is answered here because shifting a 64-bit value by 64 is undefined.
    if (bits == 0) return 0;
    // Keeps the top bits of a draw and forces the highest kept bit to 1, so the length is exact:
    // for 3 bits the shift by 61 leaves 0 to 7, and or-ing in 4 gives 4 to 7.
    return (random() >> (64 - bits)) | (one << (bits - 1));
}

// Each ASCII lower-case letter becomes upper case with an even chance, so "abc" may come back as
// "aBc" or unchanged. Other characters stay as they are.
std::string random_case(std::string text, std::mt19937_64& random) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z' && random() % 2 == 0) c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// What the trace and the hostile answers need of a request body: its session, the task it
// names and the size of a poll. Parsed only when a trace or a reoffer rule needs it.
struct RequestFacts {
    // An empty session or task means that the body held no such string.
    std::string session;
    std::string task;
    // Unset unless the body holds an unsigned integer, which keeps a missing size apart from a
    // size of 0.
    std::optional<std::uint64_t> max_tasks;
};

// Gives an empty string when the value is no object, the field is missing or it holds something
// other than a string, so it can be used on JSON whose shape has not been checked.
std::string text_at(const Json& object, std::string_view field) {
    if (!object.is_object()) return {};
    auto found = object.find(field);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A body that fails the strict parse gives empty facts and no error; the request still goes on to
// answer.
RequestFacts facts_of(std::string_view target, std::string_view body) {
    RequestFacts facts;
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return facts;
    const Json& object = *parsed;
    facts.session = text_at(object, "session_id");
    if (target == path::reconcile_completion) {
        facts.task = text_at(object, "task_id");
    } else {
        // In the other requests the task id sits inside a record object. contains comes first
        // because indexing a const Json object with a missing key is undefined. If several records
        // are present, the last one in this list sets the task.
        for (const char* record : {"accepted", "rejected", "completed", "approval"})
            if (object.contains(record)) facts.task = text_at(object[record], "task_id");
    }
    if (auto max = object.find("max_tasks"); max != object.end() && max->is_number_unsigned())
        facts.max_tasks = max->get<std::uint64_t>();
    return facts;
}

bool successful(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

Result<FaultRule> parse_fault_rule(std::string_view spec) {
    auto equals = spec.find('=');
    // spec.front() is reached only once a '=' has been found, so spec is not empty there.
    if (equals == std::string_view::npos || equals == 0 || spec.front() != '/')
        return fail(fmt::format("fault rule must be PATH=KIND[:VALUE][@CHANCE]: {}", spec));
    FaultRule rule;
    rule.path = std::string(spec.substr(0, equals));
    std::string_view kind = spec.substr(equals + 1);
    if (auto at = kind.find('@'); at != std::string_view::npos) {
        auto chance = parse_chance(kind.substr(at + 1));
        if (!chance) return fail(fmt::format("a fault's chance must be above 0 and at most 1: {}", spec));
        rule.chance = *chance;
        kind = kind.substr(0, at);
    }
    // Saved before the value is split off, so the log and the trace show "delay:250", without path
    // or chance.
    rule.text = std::string(kind);
    std::string_view value;
    if (auto colon = kind.find(':'); colon != std::string_view::npos) {
        value = kind.substr(colon + 1);
        kind = kind.substr(0, colon);
    }
    // Parsed before the kind is known. Kinds without a value test that value is empty, while delay
    // and status need a number, so a bare "delay" ends in the error below.
    auto number = parse_number(value);
    if (kind == "drop" && value.empty()) {
        rule.kind = FaultRule::Kind::Drop;
    } else if (kind == "garbage" && value.empty()) {
        rule.kind = FaultRule::Kind::Garbage;
    } else if (kind == "cut" && value.empty()) {
        rule.kind = FaultRule::Kind::Cut;
    } else if (auto hostile = hostile_kind(kind); hostile && value.empty()) {
        rule.kind = *hostile;
    } else if (kind == "delay" && number) {
        rule.kind = FaultRule::Kind::Delay;
        rule.value = *number;
    } else if (kind == "status" && number && *number >= 100 && *number <= 599) {
        rule.kind = FaultRule::Kind::Status;
        rule.value = *number;
    } else {
        return fail(fmt::format("unknown fault (delay:MS, drop, status:CODE, garbage, cut, interval, mode-case, "
                                "flood, repeat, reoffer, truncated, cancel-flood): {}",
                                spec));
    }
    return rule;
}

// Holds everything the server thread works on. The member order matters: service is built from
// store, and the acceptor and the watch timer come after io so that they are destroyed before it.
// The thread must be joined before destruction, because destroying a joinable std::thread
// terminates the process; shutdown does the join.
struct Server::Impl {
    ServerOptions options;
    Store store;
    Service service;
    // The hint promises that a single thread runs the context, as listen arranges.
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    // The acceptor and the watch timer are filled in by listen before it starts the thread;
    // shutdown touches them only if that thread exists.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> watch_timer;
    std::thread thread;
    // Written by the stopping thread and read on the server thread, hence atomic.
    std::atomic<bool> stopped{false};
    unsigned short bound_port = 0;
    // Polls now waiting on a timer; atomic because held_polls may be called from another thread.
    std::atomic<std::size_t> held{0};

    // Server thread only.
    std::size_t next_connection = 0;
    // Points at the Stream inside each live serve_connection frame. The coroutine adds its entry
    // and erases it before it returns, so shutdown finds streams that still exist.
    std::map<std::size_t, Stream*> open_connections;
    // Points at timers local to held_poll. A list keeps each iterator valid while other polls come
    // and go, so a poll can erase its own entry after waking.
    std::list<asio::steady_timer*> waiting_polls;
    std::list<asio::steady_timer*> fault_delays;  // woken only by stop
    std::int64_t seen_version = 0;
    // Shared by the chance draws and the hostile answers, so with a fixed seed the outcome still
    // depends on the order in which requests arrive.
    std::mt19937_64 fault_random;
    std::FILE* trace = nullptr;
    // Request bodies are read for the trace and the reoffer fault only.
    bool read_requests = false;
    // Tasks accepted during this run with no outcome received yet, and the session that took
    // each: what a reoffer fault offers again.
    std::map<std::string, std::string, std::less<>> running;

    // The later initialisers read the members options and store, because the parameters have been
    // moved from by then.
    Impl(ServerOptions options_, Store store_)
        : options(std::move(options_)),
          store(std::move(store_)),
          service(store, options.clock, options.limits),
          fault_random(options.fault_seed ? *options.fault_seed : std::random_device{}()) {
        read_requests = !options.trace_file.empty() ||
                        std::any_of(options.faults.begin(), options.faults.end(),
                                    [](const FaultRule& rule) { return rule.kind == FaultRule::Kind::Reoffer; });
    }

    ~Impl() {
        if (trace) std::fclose(trace);
    }

    // Does all that can fail before it starts the thread, so an error returns with nothing
    // running. Exceptions from Boost become a failed Status here.
    Status listen() {
        if (!options.trace_file.empty()) {
            // Append mode keeps the lines of earlier runs.
            trace = std::fopen(options.trace_file.c_str(), "ae");
            if (!trace)
                return fail(fmt::format("open trace file {}: {}", options.trace_file.string(), std::strerror(errno)));
        }
        try {
            // With these versions off, TLS 1.2 and later remain.
            tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
            tls.use_certificate_chain(asio::buffer(options.certificate_chain_pem));
            tls.use_private_key(asio::buffer(options.private_key_pem), asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            return fail(fmt::format("load server certificate: {}", e.what()));
        }
        try {
            auto address = asio::ip::make_address(options.listen_address);
            acceptor.emplace(io);
            tcp::endpoint endpoint(address, options.port);
            acceptor->open(endpoint.protocol());
            // Lets a restarted gateway bind its port while connections of the previous process are
            // still in TIME_WAIT.
            acceptor->set_option(tcp::acceptor::reuse_address(true));
            acceptor->bind(endpoint);
            acceptor->listen();
            // Asked of the socket, since port 0 in the options lets the system choose a free one.
            bound_port = acceptor->local_endpoint().port();
        } catch (const boost::system::system_error& e) {
            return fail(fmt::format("listen on {}:{}: {}", options.listen_address, options.port, e.what()));
        }
        auto version = store.data_version();
        if (!version) return fail(std::move(version).error());
        // Read before the watch starts, so that its first comparison does not wake the polls
        // without a change.
        seen_version = *version;
        watch_timer.emplace(io);
        asio::co_spawn(io, accept_loop(), asio::detached);
        asio::co_spawn(io, watch_database(), asio::detached);
        thread = std::thread([this] { io.run(); });
        return {};
    }

    // Closes everything from the server thread, so each coroutine ends on its own error and
    // the thread's run() returns with no frame left suspended.
    void shutdown() {
        // The first call does the work and later ones return here, so stop may be followed by the
        // destructor. The flag is set before anything is woken, because the coroutines use it to
        // tell a stop from an ordinary wake-up.
        if (stopped.exchange(true)) return;
        if (!thread.joinable()) return;
        // Posted because the acceptor, the timers and the streams belong to the server thread. The
        // join below waits for that thread, so shutdown must be called from another one.
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            watch_timer->cancel();
            // Closing a socket makes its pending read or write fail. The entries stay in the map,
            // as each serve_connection erases its own.
            for (auto& [id, stream] : open_connections) beast::get_lowest_layer(*stream).socket().close(ignored);
            wake_polls();
            for (auto* timer : fault_delays) timer->cancel();
        });
        thread.join();
    }

    // Cancelling only queues the waiting handlers on io; no poll resumes inside this loop, so the
    // list does not change while it is walked.
    void wake_polls() {
        for (auto* timer : waiting_polls) timer->cancel();
    }

    // Operator commands write from other processes; a commit there changes the data version,
    // which wakes every held poll to look again.
    asio::awaitable<void> watch_database() {
        for (;;) {
            watch_timer->expires_after(options.watch_interval);
            auto [ec] = co_await watch_timer->async_wait(tuple_awaitable);
            if (ec || stopped) co_return;
            auto version = store.data_version();
            // A failed read of the version is passed over and tried again after the next interval.
            if (version && *version != seen_version) {
                seen_version = *version;
                wake_polls();
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        return accept_until_closed(*acceptor, [this](tcp::socket socket) {
            // Over the limit the socket is closed before any TLS handshake, so the client gets no
            // HTTP answer.
            if (open_connections.size() >= options.max_connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            asio::co_spawn(io, serve_connection(std::move(socket), ++next_connection), asio::detached);
        });
    }

    asio::awaitable<void> serve_connection(tcp::socket socket, std::size_t id) {
        // The stream lives in this coroutine's frame and keeps its address while open_connections
        // points at it.
        Stream stream(std::move(socket), tls);
        open_connections[id] = &stream;
        // This deadline covers the handshake; exchange sets a new one before each read and write.
        beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (!ec) co_await exchange(stream);
        open_connections.erase(id);
    }

    asio::awaitable<void> exchange(Stream& stream) {
        // Kept across requests because one read may already take in bytes of the next request. The
        // parser, in contrast, holds a single message and is made anew each time.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
            parser.body_limit(options.body_limit);
            beast::get_lowest_layer(stream).expires_after(options.idle_timeout);
            auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            (void)read_n;
            // The rest of an oversized request stays unread, so the connection cannot carry
            // another one and ends after the 413.
            if (read_ec == http::error::body_limit || read_ec == http::error::header_limit) {
                http::response<http::string_body> too_large{http::status::payload_too_large, 11};
                too_large.set(http::field::content_type, "text/plain");
                too_large.keep_alive(false);
                too_large.body() = "request too large";
                too_large.prepare_payload();
                beast::get_lowest_layer(stream).expires_after(options.request_timeout);
                co_await http::async_write(stream, too_large, tuple_awaitable);
                co_return;
            }
            if (read_ec) co_return;
            const auto& request = parser.get();
            // Taken once the body is in, so durations leave out the time the client took to send
            // it.
            const auto started = std::chrono::steady_clock::now();
            const std::uint64_t received_ms = options.clock();
            // Drawn once and passed along, since a second draw could turn out differently. The
            // pointer refers to an element of options.faults, which does not change while the
            // server runs.
            const FaultRule* fault = draw_fault(request);
            const std::string_view target(request.target().data(), request.target().size());
            const RequestFacts facts = read_requests && known_path(target) ? facts_of(target, request.body())
                                                                          : RequestFacts{};
            // An outcome that arrived, whatever becomes of it, means its worker is finishing.
            if (target == path::completed && !facts.task.empty()) running.erase(facts.task);
            // May suspend for a whole poll hold or an injected delay while other connections are
            // served.
            auto reply = co_await answer(request, fault, facts);
            if (reply && target == path::accepted && successful(reply->status) && !facts.task.empty())
                running[facts.task] = facts.session;
            // Has to come before the truncation and the move of the body below, because it parses
            // the full answer to record what was offered.
            write_trace(target, facts, fault, reply, received_ms, started);
            if (!reply) co_return;  // an injected drop, or the server is stopping
            // Shortened before prepare_payload, so Content-Length fits the remaining text and the
            // client gets a complete HTTP message whose JSON breaks off. A 9-byte body keeps 4
            // bytes.
            if (fault && fault->kind == FaultRule::Kind::Truncated && successful(reply->status))
                reply->body.resize(reply->body.size() / 2);

            http::response<http::string_body> response;
            response.version(request.version());
            response.result(reply->status);
            response.set(http::field::content_type, reply->content_type);
            response.set(http::field::cache_control, "no-store");
            response.keep_alive(request.keep_alive());
            response.body() = std::move(reply->body);
            response.prepare_payload();
            // Sets a new deadline, since the one for the read may have run out while a poll was
            // held.
            beast::get_lowest_layer(stream).expires_after(options.request_timeout);
            if (fault && fault->kind == FaultRule::Kind::Cut) {
                co_await write_cut(stream, response);
                log_request(request, *reply, started);
                co_return;
            }
            auto [write_ec, write_n] = co_await http::async_write(stream, response, tuple_awaitable);
            (void)write_n;
            // The body has been moved out of the reply by now; the log needs its status and device
            // only.
            log_request(request, *reply, started);
            if (write_ec || !request.keep_alive()) co_return;
        }
    }

    void log_request(const http::request<http::string_body>& request, const Reply& reply,
                     std::chrono::steady_clock::time_point started) const {
        if (!options.log_requests) return;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        err_line("GATEWAY_REQUEST method={} path={} status={} duration_ms={} device={}",
                 std::string(request.method_string()), loggable(request.target()), reply.status, took.count(),
                 reply.device);
    }

    // The answer's headers and the first half of its body, then the connection closes without
    // a TLS close: the client sees a broken answer to a request that did take effect.
    asio::awaitable<void> write_cut(Stream& stream, const http::response<http::string_body>& response) {
        std::ostringstream whole;
        whole << response;
        std::string text = std::move(whole).str();
        const std::size_t body = response.body().size();
        // The headers still announce the full length. A body of 10 bytes loses 5 and one of 5
        // loses 3, while for an empty body the last byte of the header block goes, so the answer
        // is incomplete in each case.
        text.resize(text.size() - std::max<std::size_t>(1, (body + 1) / 2));
        auto part = asio::buffer(text);
        auto [ec, n] = co_await asio::async_write(stream, part, tuple_awaitable);
        (void)ec;
        (void)n;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    }

    // The fault for this request, if one comes up: the first rule for its path whose chance does.
    // Each one that fires is logged, so a soak can count what it injected.
    const FaultRule* draw_fault(const http::request<http::string_body>& request) {
        std::string_view target(request.target().data(), request.target().size());
        if (request.method() != http::verb::post || !known_path(target)) return nullptr;
        // A rule whose draw fails leaves the request to later rules for the same path: with two
        // rules of chance 0.5, the second fires for a quarter of the requests. Rules for other
        // paths are skipped before the draw and use up no random numbers.
        for (const auto& rule : options.faults) {
            if (rule.path != target || !std::bernoulli_distribution(rule.chance)(fault_random)) continue;
            if (options.log_requests) err_line("GATEWAY_FAULT path={} fault={}", rule.path, rule.text);
            return &rule;
        }
        return nullptr;
    }

    // One JSON line per request (see apps/gateway/README.md): when it came, how long it took,
    // its status (0: no answer), the fault, and what a soak needs of the body and the answer.
    void write_trace(std::string_view target, const RequestFacts& facts, const FaultRule* fault,
                     const std::optional<Reply>& reply, std::uint64_t received_ms,
                     std::chrono::steady_clock::time_point started) {
        if (!trace) return;
        // A single reading serves both took_ms and answered_us, so the two agree.
        const auto answered = std::chrono::steady_clock::now();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - started);
        // The same two instants on the monotonic clock in microseconds, for timing one task
        // from the answer that offered it to its completion.
        auto micros = [](std::chrono::steady_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
        };
        Json line{{"at_ms", received_ms},
                  {"took_ms", took.count()},
                  {"read_us", micros(started)},
                  {"answered_us", micros(answered)},
                  {"path", loggable(target)},
                  {"status", reply ? reply->status : 0u}};
        if (fault) line["fault"] = fault->text;
        if (!facts.session.empty()) line["session"] = facts.session;
        if (!facts.task.empty()) line["task"] = facts.task;
        if (facts.max_tasks) line["max_tasks"] = *facts.max_tasks;
        if (reply && successful(reply->status)) {
            if (target == path::connect) {
                if (auto answer = json::parse_strict(reply->body); answer && answer->is_object()) {
                    // For a connect the session id is taken from the answer, in place of any the
                    // request named.
                    line["session"] = text_at(*answer, "session_id");
                    // Copied as they stand in the answer, after any hostile rewrite, so the trace
                    // shows the values the client is sent.
                    if (auto interval = answer->find("heartbeat_interval_ms"); interval != answer->end())
                        line["interval_ms"] = *interval;
                    if (auto mode = answer->find("security_mode"); mode != answer->end()) line["mode"] = *mode;
                }
            } else if (target == path::poll_batch) {
                Json ids = Json::array();
                if (auto answer = json::parse_strict(reply->body); answer && answer->is_array())
                    for (const auto& offer : *answer) ids.push_back(text_at(offer, "task_id"));
                // Written even when empty, so a poll that offered nothing can be told from a
                // failed one, which has no such field.
                line["offered"] = std::move(ids);
            } else if (target == path::cancellations) {
                auto answer = json::parse_strict(reply->body);
                line["cancellations"] = answer && answer->is_array() ? answer->size() : std::size_t{0};
            }
        }
        const std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), trace);
        // Flushed line by line, so a reader can follow a running server and a sudden end of the
        // process does not lose the lines before it.
        std::fflush(trace);
    }

    // A hostile fault rewrites a successful answer the service gave; the change it recorded stands.
    void make_hostile(const FaultRule& fault, std::string_view target, const RequestFacts& facts, Reply& reply) {
        using Kind = FaultRule::Kind;
        // Error answers, and bodies that do not parse as JSON, stay as the service gave them.
        if (!successful(reply.status)) return;
        auto parsed = json::parse_strict(reply.body);
        if (!parsed) return;
        Json& answer = *parsed;
        if (fault.kind == Kind::Interval && target == path::connect && answer.is_object()) {
            answer["heartbeat_interval_ms"] = hostile_interval(fault_random);
        } else if (fault.kind == Kind::ModeCase && target == path::connect && answer.is_object()) {
            answer["security_mode"] = random_case(text_at(answer, "security_mode"), fault_random);
        } else if (fault.kind == Kind::Repeat && target == path::poll_batch && answer.is_array()) {
            // Copied because appending to the array while walking it would invalidate the
            // iterators. Each offer gains one or two copies, so it appears two or three times in
            // the shuffled answer.
            const Json once = answer;
            for (const auto& offer : once)
                for (auto copies = 1 + fault_random() % 2; copies > 0; --copies) answer.push_back(offer);
            std::shuffle(answer.begin(), answer.end(), fault_random);
        } else if (fault.kind == Kind::Reoffer && target == path::poll_batch && answer.is_array()) {
            // Takes tasks that the polling session still runs, in the order of their ids, up to
            // the max_tasks the request named or 64 if it named none. They come on top of the
            // service's own offers.
            std::vector<std::string> ids;
            for (const auto& [task, session] : running)
                if (session == facts.session && ids.size() < facts.max_tasks.value_or(64)) ids.push_back(task);
            auto again = store.accepted_offers(reply.device, ids);
            if (!again) return;
            for (auto& offer : *again) answer.push_back(std::move(offer));
            std::shuffle(answer.begin(), answer.end(), fault_random);
        } else if (fault.kind == Kind::CancelFlood && target == path::cancellations && answer.is_array()) {
            // Ids of tasks the device never had, from a small set, so what a component records
            // for each stays small.
            for (auto n = 65 + fault_random() % 4936; answer.size() < n;)
                answer.push_back(fmt::format("gone-task-{}", fault_random() % 256));
        } else {
            return;
        }
        // Reached when one of the branches above applied; for other kinds or paths the early
        // return keeps the service's text byte for byte. A cancel flood fills a shorter list up to
        // a length between 65 and 5000.
        reply.body = answer.dump();
    }

    asio::awaitable<std::optional<Reply>> answer(const http::request<http::string_body>& request,
                                                 const FaultRule* fault, const RequestFacts& facts) {
        std::string_view target(request.target().data(), request.target().size());
        // The method is tested before the path, so a GET for an unknown path gets 405. The "-"
        // fills the device field of the log line, as the service has not seen the request.
        if (request.method() != http::verb::post) co_return Reply{405, "only POST is served", "text/plain", "-"};
        if (!known_path(target)) co_return Reply{404, "unknown endpoint", "text/plain", "-"};
        if (fault) {
            switch (fault->kind) {
                case FaultRule::Kind::Cut: break;  // handled in full; its answer is cut when written
                // Hostile answers: handled in full, then the answer is rewritten.
                case FaultRule::Kind::Interval:
                case FaultRule::Kind::ModeCase:
                case FaultRule::Kind::Flood:
                case FaultRule::Kind::Repeat:
                case FaultRule::Kind::Reoffer:
                case FaultRule::Kind::Truncated:
                case FaultRule::Kind::CancelFlood: break;
                // Returns before the service is called, so a drop leaves the request without
                // effect, whereas a cut lets it take effect.
                case FaultRule::Kind::Drop: co_return std::nullopt;
                // A status fault and a garbage fault also bypass the service.
                case FaultRule::Kind::Status: co_return Reply{fault->value, "injected fault", "text/plain", "-"};
                case FaultRule::Kind::Garbage: co_return Reply{200, "\x01not json{", "application/json", "-"};
                // The wait comes before the service call, so the request itself takes effect late,
                // not just its answer.
                case FaultRule::Kind::Delay: {
                    asio::steady_timer timer(io, std::chrono::milliseconds(fault->value));
                    // Listed so that shutdown can cancel the wait, and erased again before the
                    // local timer is destroyed.
                    auto entry = fault_delays.insert(fault_delays.end(), &timer);
                    auto [ec] = co_await timer.async_wait(tuple_awaitable);
                    fault_delays.erase(entry);
                    (void)ec;
                    // Expiry and cancellation both resume here; the flag tells a stop from a
                    // finished delay.
                    if (stopped) co_return std::nullopt;
                    break;
                }
            }
        }
        const std::string& body = request.body();
        std::optional<Reply> reply;
        // A poll may suspend, so it is awaited. Other requests run inside handle without a
        // suspension, and no other coroutine gets a turn until it returns.
        if (target == path::poll_batch) {
            const bool flood = fault && fault->kind == FaultRule::Kind::Flood;
            reply = co_await held_poll(body, flood);
        } else {
            reply = service.handle(target, body);
        }
        if (reply && fault) make_hostile(*fault, target, facts, *reply);
        co_return reply;
    }

    // An empty poll waits until a task or a cancellation for the device arrives, or the hold ends.
    // A flood answers with up to ten times the offers asked for.
    asio::awaitable<std::optional<Reply>> held_poll(const std::string& body, bool flood) {
        // A refused poll is answered at once, without a hold.
        auto poll = service.begin_poll(body);
        if (!poll) co_return refusal_reply(poll.error());
        // For a max_tasks of 4 the remainder lies between 0 and 36, which makes 4 to 40. The
        // product is computed in 64 bits so that 9 times a large max_tasks does not overflow.
        if (flood)
            poll->max_tasks += static_cast<std::uint32_t>(fault_random() % (9 * std::uint64_t{poll->max_tasks} + 1));
        // Fixed once, so wake-ups that bring nothing for this device do not lengthen the hold.
        const auto deadline = std::chrono::steady_clock::now() + options.poll_hold;
        asio::steady_timer timer(io);
        // Tested again after each wake-up, because a database change wakes all held polls,
        // whichever device it concerns. There is no suspension between this test and the start of
        // the wait, so no call of wake_polls can slip in between and be missed.
        while (!service.poll_should_end(*poll) && std::chrono::steady_clock::now() < deadline) {
            timer.expires_at(deadline);
            auto entry = waiting_polls.insert(waiting_polls.end(), &timer);
            ++held;
            auto [ec] = co_await timer.async_wait(tuple_awaitable);
            --held;
            (void)ec;
            // Erased after each wait, so wake_polls does not reach a timer whose poll has ended;
            // the next round inserts it again.
            waiting_polls.erase(entry);
            if (stopped) co_return std::nullopt;
        }
        // Also reached when the hold runs out, so the client then gets a regular poll answer.
        co_return service.offers(*poll);
    }
};

Result<std::unique_ptr<Server>> Server::start(const std::filesystem::path& database, ServerOptions options) {
    QUARVEL_TRY(store, Store::open(database));
    auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
    // No thread runs yet if this fails, so destroying impl is enough to release the socket and the
    // trace file.
    if (auto listening = impl->listen(); !listening) return fail(std::move(listening).error());
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread uses the Impl, so it has to end before impl_ is destroyed.
Server::~Server() { stop(); }

// Written before the thread starts and not changed afterwards, so it needs no atomic.
unsigned short Server::port() const { return impl_->bound_port; }

// A momentary count; polls may begin or end while the caller looks at it.
std::size_t Server::held_polls() const { return impl_->held.load(); }

// The first call blocks until the server thread has ended.
void Server::stop() { impl_->shutdown(); }

}  // namespace quarvel::gateway
