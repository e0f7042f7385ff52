// A scriptable stand-in for the Gateway: an HTTP/1.1 server on 127.0.0.1 (port chosen by the
// system), plain or TLS with a certificate made for the test, answering each path from a
// script and logging every request.
//
//   FakeGateway gw(FakeGateway::Mode::Tls, {"vavu.quarvel.example"});
//   gw.respond("/v3/device/enroll", {200, R"({"device_id":"d1","credential_id":"c1"})"});
//   auto client = build_http_client(gw.client_options());
//   ... gw.count("/v3/device/enroll"), gw.requests_to("/v3/device/enroll")[0].json ...
//
// End-to-end suites (quarvel_e2e_test, run inside tests/support/isolated/run-isolated) serve the
// unchanged agent binary at its dedicated origin instead:
//
//   auto gw = FakeGateway::at_dedicated_origin();
//   gw->respond("/v3/device/enroll", ...);
//   run_agent({"enroll", "--gateway", dedicated_origin(), "--token", "T"}, ...);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/http_client.hpp"
#include "quarvel/testing/certificate_cases.hpp"

namespace quarvel::testing {

// One request as the fake received it.
struct RecordedRequest {
    std::string method;  // "POST"
    std::string path;    // the request target, e.g. "/v3/device/enroll"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                            // raw bytes
    nlohmann::json json;  // the body parsed strictly, or null when it is not JSON
    std::size_t connection = 0;  // which accepted connection carried it (counts from 1)

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer.
struct Answer {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering (or dropping)
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
    std::string content_type = "application/json";
    bool drop = false;  // close the connection without answering
    bool cut_short = false;  // promise a longer body than is sent, then close the connection

    Answer() = default;
    Answer(unsigned status_, std::string body_ = {}) : status(status_), body(std::move(body_)) {}

    // Body from a JSON value (compact form).
    static Answer json(unsigned status, const nlohmann::json& body);
    // Close the connection after reading the request, without any answer.
    static Answer dropped();
    // The status and the start of `body`, then the connection closes while the client still
    // expects the rest: a body the client cannot read whole.
    static Answer cut(unsigned status, std::string body = "{\"cut\":");
    Answer after(std::chrono::milliseconds wait) const;
    Answer with_header(std::string name, std::string value) const;
};

// A CA given as PEM files: certificate and private key.
struct SigningCa {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// The Gateway origin compiled into the agent ("https://vavu.quarvel.example/"), its host name
// and its port (443 unless the origin names one).
std::string dedicated_origin();
std::string dedicated_host();
unsigned short dedicated_port();

class FakeGateway {
public:
    enum class Mode { Plain, Tls };
    using Handler = std::function<Answer(const RecordedRequest&)>;

    struct Options {
        Mode mode = Mode::Plain;
        std::vector<std::string> extra_dns_names;
        // 0: a free port chosen by the system. A fixed port only inside a private network
        // namespace (run-isolated), where no other process can hold it.
        unsigned short port = 0;
        // Tls mode: signs the server certificate instead of a throw-away CA.
        std::optional<SigningCa> signing_ca;
        // Tls mode: serves this certificate chain, and ca_file() holds its trusted CA.
        std::optional<ServerCertificate> certificate;
    };

    // Starts serving at once. In Tls mode the certificate covers "localhost", 127.0.0.1 and
    // every name in `extra_dns_names`; it is signed by a throw-away CA written to ca_file().
    explicit FakeGateway(Mode mode = Mode::Plain, std::vector<std::string> extra_dns_names = {});
    explicit FakeGateway(Options options);

    // A TLS fake that the agent binary reaches at dedicated_origin() inside run-isolated: it
    // listens on dedicated_port() and its certificate, covering dedicated_host(), is signed by
    // the CA the namespace trusts (QUARVEL_TEST_CA_CERT, QUARVEL_TEST_CA_KEY). Aborts with a
    // message when those variables are unset, i.e. outside run-isolated.
    static Options dedicated_origin_options();
    static std::unique_ptr<FakeGateway> at_dedicated_origin();
    ~FakeGateway();  // stops the server and joins its thread
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // Scripts. A later call for the same path replaces the earlier script.
    void respond(std::string path, Answer answer);                      // always this answer
    void respond_sequence(std::string path, std::vector<Answer> answers);  // in order; the last repeats
    void respond_with(std::string path, Handler handler);               // computed per request
    void clear(std::string_view path);                                  // back to 404
    // Drop every connection right after reading a request, whatever the scripts say.
    void set_drop_all(bool drop);
    // Stop accepting: the listener closes, so new connections are refused; open ones end.
    // Once stopped it stays stopped; a second call does nothing.
    void stop();

    Mode mode() const;
    unsigned short port() const;
    // "http://127.0.0.1:PORT" or "https://localhost:PORT" (no trailing slash).
    std::string origin() const;
    // origin() followed by path.
    std::string url(std::string_view path) const;
    // Tls mode: "https://NAME:PORT"; `name` must be covered by the certificate and resolved
    // with resolve_override(name).
    std::string origin_for(std::string_view name) const;
    // PEM of the CA that signed the certificate (Tls mode; empty path in Plain mode).
    const std::filesystem::path& ca_file() const;
    // "NAME:PORT:127.0.0.1", for HttpClientOptions::resolve_overrides.
    std::string resolve_override(std::string_view name) const;
    // "NAME:443:127.0.0.1:PORT": makes https://NAME/ (default port) reach this server.
    std::string connect_to_override(std::string_view name) const;

    // Client options that trust this server's CA and route every extra DNS name (at its
    // default port and at port()) here. Short timeouts suit tests.
    agent::HttpClientOptions client_options(std::chrono::milliseconds connect_timeout = std::chrono::seconds{3},
                                            std::chrono::milliseconds request_timeout = std::chrono::seconds{5}) const;

    // The log, in arrival order. Copies; safe while the server runs.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t count(std::string_view path) const;
    std::size_t connections_accepted() const;
    void clear_log();
    // Blocks until `path` has received at least `n` requests or `limit` passes; returns
    // whether the count was reached. A safety net for waiting on background requests.
    bool wait_for_count(std::string_view path, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds{20}) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarvel::testing
