#include "quarvel/testing/fake_gateway.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <atomic>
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
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "certificates.hpp"
#include "quarvel/gateway/accept_loop.hpp"
#include "quarvel/protocol/json.hpp"
#include "quarvel/testing/temp_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace quarvel::testing {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string read_pem(const std::filesystem::path& file) {
    std::string pem = read_file(file);
    if (pem.empty()) {
        std::fprintf(stderr, "FakeGateway: cannot read %s\n", file.c_str());
        std::abort();
    }
    return pem;
}

std::string required_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        std::fprintf(stderr,
                     "FakeGateway: %s is not set. A suite serving the dedicated origin runs inside "
                     "tests/support/isolated/run-isolated; declare it with quarvel_e2e_test\n",
                     name);
        std::abort();
    }
    return value;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

Answer Answer::json(unsigned status, const nlohmann::json& body) { return Answer(status, body.dump()); }

Answer Answer::dropped() {
    Answer answer;
    answer.drop = true;
    return answer;
}

Answer Answer::cut(unsigned status, std::string body) {
    Answer answer(status, std::move(body));
    answer.cut_short = true;
    return answer;
}

Answer Answer::after(std::chrono::milliseconds wait) const {
    Answer copy = *this;
    copy.delay = wait;
    return copy;
}

Answer Answer::with_header(std::string name, std::string value) const {
    Answer copy = *this;
    copy.headers.emplace_back(std::move(name), std::move(value));
    return copy;
}

std::string dedicated_origin() { return QUARVEL_TEST_GATEWAY_ORIGIN; }
std::string dedicated_host() { return QUARVEL_TEST_GATEWAY_HOST; }
unsigned short dedicated_port() { return QUARVEL_TEST_GATEWAY_PORT; }

struct FakeGateway::Impl {
    Mode mode;
    std::vector<std::string> dns_names;
    unsigned short requested_port;
    std::optional<SigningCa> signing_ca;
    std::optional<ServerCertificate> certificate;
    TempDir dir{"quarvel-fake-gateway"};
    std::filesystem::path ca_path;

    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::optional<asio::ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    unsigned short port = 0;
    std::thread thread;
    // Set by the first stop(): once nothing is open the server thread ends, and a job posted
    // to it then would never run.
    std::atomic<bool> stopped{false};

    // Server thread only: how to close each open connection.
    std::map<std::size_t, std::function<void()>> open_connections;

    struct Script {
        std::vector<Answer> answers;
        std::size_t next = 0;
        Handler handler;
    };
    mutable std::mutex mutex;
    mutable std::condition_variable logged;
    std::map<std::string, Script, std::less<>> scripts;
    bool drop_all = false;
    std::vector<RecordedRequest> log;
    std::size_t connections = 0;

    explicit Impl(Options options)
        : mode(options.mode),
          dns_names(std::move(options.extra_dns_names)),
          requested_port(options.port),
          signing_ca(std::move(options.signing_ca)),
          certificate(std::move(options.certificate)) {}

    void start() {
        if (signing_ca && mode != Mode::Tls) {
            std::fprintf(stderr, "FakeGateway: a signing CA needs Tls mode\n");
            std::abort();
        }
        if (mode == Mode::Tls && certificate) {
            ca_path = dir.path() / "ca.pem";
            write_file(ca_path, certificate->trusted_ca_pem);
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(certificate->chain_pem));
            tls->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
        } else if (mode == Mode::Tls) {
            auto certs = signing_ca
                             ? make_leaf_certificate(dns_names, read_pem(signing_ca->cert), read_pem(signing_ca->key))
                             : make_test_certificates(dns_names);
            ca_path = dir.path() / "ca.pem";
            write_file(ca_path, certs.ca_pem);
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(certs.leaf_pem));
            tls->use_private_key(asio::buffer(certs.leaf_key_pem), asio::ssl::context::pem);
        }
        try {
            acceptor.emplace(*io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), requested_port));
        } catch (const boost::system::system_error& e) {
            std::fprintf(stderr, "FakeGateway: cannot listen on 127.0.0.1:%u: %s\n", unsigned{requested_port}, e.what());
            std::abort();
        }
        port = acceptor->local_endpoint().port();
        asio::co_spawn(*io, accept_loop(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    void shutdown() {
        if (!io) return;
        io->stop();
        if (thread.joinable()) thread.join();
        // Destroys every suspended connection before the members they refer to.
        open_connections.clear();
        acceptor.reset();
        io.reset();
    }

    asio::awaitable<void> accept_loop() {
        return gateway::accept_until_closed(*acceptor, [this](tcp::socket socket) {
            std::size_t id;
            {
                std::lock_guard lock(mutex);
                id = ++connections;
            }
            if (mode == Mode::Tls)
                asio::co_spawn(*io, serve_tls(std::move(socket), id), asio::detached);
            else
                asio::co_spawn(*io, serve(std::move(socket), id), asio::detached);
        });
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t id) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        open_connections[id] = [&stream] {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        };
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (!ec) co_await exchange(stream, id);
        open_connections.erase(id);
    }

    asio::awaitable<void> serve(tcp::socket socket, std::size_t id) {
        open_connections[id] = [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        };
        co_await exchange(socket, id);
        open_connections.erase(id);
    }

    // Reads requests and answers them from the scripts until the connection ends.
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, std::size_t id) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [read_ec, read_n] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
            (void)read_n;
            if (read_ec) co_return;

            RecordedRequest record;
            record.method = std::string(request.method_string());
            record.path = std::string(request.target());
            for (const auto& field : request)
                record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            record.body = request.body();
            auto parsed = json::parse_strict(record.body);
            if (parsed) record.json = std::move(*parsed);
            record.connection = id;
            Answer answer = answer_for(record);

            if (answer.delay.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), answer.delay);
                co_await timer.async_wait(tuple_awaitable);
            }
            if (answer.drop) co_return;

            http::response<http::string_body> response;
            response.version(request.version());
            response.result(answer.status);
            if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
            for (const auto& [name, value] : answer.headers) response.set(name, value);
            response.keep_alive(request.keep_alive());
            response.body() = answer.body;
            response.prepare_payload();
            if (answer.cut_short) response.content_length(answer.body.size() + 64);
            auto [write_ec, write_n] = co_await http::async_write(stream, response, tuple_awaitable);
            (void)write_n;
            if (write_ec || !request.keep_alive() || answer.cut_short) co_return;
        }
    }

    // Logs the request and picks its answer; a handler runs outside the lock.
    Answer answer_for(const RecordedRequest& record) {
        Handler handler;
        std::optional<Answer> answer;
        {
            std::lock_guard lock(mutex);
            log.push_back(record);
            logged.notify_all();
            if (drop_all) return Answer::dropped();
            auto it = scripts.find(record.path);
            if (it == scripts.end()) return Answer(404, "not found");
            Script& script = it->second;
            if (script.handler) {
                handler = script.handler;
            } else {
                answer = script.answers[std::min(script.next, script.answers.size() - 1)];
                if (script.next < script.answers.size()) ++script.next;
            }
        }
        if (answer) return *answer;
        return handler(record);
    }

    // Runs `work` on the server thread and waits for it.
    void on_server_thread(std::function<void()> work) {
        std::promise<void> done;
        asio::post(*io, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
};

FakeGateway::FakeGateway(Mode mode, std::vector<std::string> extra_dns_names)
    : FakeGateway(Options{mode, std::move(extra_dns_names), 0, std::nullopt, std::nullopt}) {}

FakeGateway::FakeGateway(Options options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

FakeGateway::Options FakeGateway::dedicated_origin_options() {
    Options options;
    options.mode = Mode::Tls;
    options.extra_dns_names = {dedicated_host()};
    options.port = dedicated_port();
    options.signing_ca = SigningCa{required_env("QUARVEL_TEST_CA_CERT"), required_env("QUARVEL_TEST_CA_KEY")};
    return options;
}

std::unique_ptr<FakeGateway> FakeGateway::at_dedicated_origin() {
    return std::make_unique<FakeGateway>(dedicated_origin_options());
}

FakeGateway::~FakeGateway() { impl_->shutdown(); }

void FakeGateway::respond(std::string path, Answer answer) { respond_sequence(std::move(path), {std::move(answer)}); }

void FakeGateway::respond_sequence(std::string path, std::vector<Answer> answers) {
    if (answers.empty()) {
        std::fprintf(stderr, "FakeGateway::respond_sequence: no answers for %s\n", path.c_str());
        std::abort();
    }
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)] = Impl::Script{std::move(answers), 0, {}};
}

void FakeGateway::respond_with(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)] = Impl::Script{{}, 0, std::move(handler)};
}

void FakeGateway::clear(std::string_view path) {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->scripts.find(path); it != impl_->scripts.end()) impl_->scripts.erase(it);
}

void FakeGateway::set_drop_all(bool drop) {
    std::lock_guard lock(impl_->mutex);
    impl_->drop_all = drop;
}

void FakeGateway::stop() {
    if (!impl_->io || impl_->stopped.exchange(true)) return;
    impl_->on_server_thread([impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor->close(ignored);
        // Each close wakes its connection, which then removes itself from the map.
        auto open = impl->open_connections;
        for (auto& [id, close] : open) close();
    });
}

FakeGateway::Mode FakeGateway::mode() const { return impl_->mode; }
unsigned short FakeGateway::port() const { return impl_->port; }

std::string FakeGateway::origin() const {
    return impl_->mode == Mode::Tls ? fmt::format("https://localhost:{}", impl_->port)
                                    : fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::string FakeGateway::url(std::string_view path) const { return origin() + std::string(path); }

std::string FakeGateway::origin_for(std::string_view name) const {
    return fmt::format("{}://{}:{}", impl_->mode == Mode::Tls ? "https" : "http", name, impl_->port);
}

const std::filesystem::path& FakeGateway::ca_file() const { return impl_->ca_path; }

std::string FakeGateway::resolve_override(std::string_view name) const {
    return fmt::format("{}:{}:127.0.0.1", name, impl_->port);
}

std::string FakeGateway::connect_to_override(std::string_view name) const {
    return fmt::format("{}:{}:127.0.0.1:{}", name, impl_->mode == Mode::Tls ? 443 : 80, impl_->port);
}

agent::HttpClientOptions FakeGateway::client_options(std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds request_timeout) const {
    agent::HttpClientOptions options;
    options.connect_timeout = connect_timeout;
    options.request_timeout = request_timeout;
    if (impl_->mode == Mode::Tls) options.extra_ca_file = impl_->ca_path.string();
    options.resolve_overrides.push_back(resolve_override("localhost"));
    for (const auto& name : impl_->dns_names) {
        options.resolve_overrides.push_back(resolve_override(name));
        options.connect_to.push_back(connect_to_override(name));
    }
    return options;
}

std::vector<RecordedRequest> FakeGateway::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeGateway::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeGateway::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t FakeGateway::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

void FakeGateway::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool FakeGateway::wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->logged.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                      [&](const RecordedRequest& r) { return r.path == path; })) >= n;
    });
}

}  // namespace quarvel::testing
