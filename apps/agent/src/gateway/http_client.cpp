// libcurl's multi interface on one thread per client. Callers hand a transfer over under a
// mutex and wake the thread; the thread runs every transfer and posts each outcome to the
// executor of the operation that started it.
#include "gateway/http_client.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "quarvel/platform/files.hpp"

namespace asio = boost::asio;

namespace quarvel::agent {

using Outcome = Result<HttpResponse, TransportError>;
using Stage = TransportError::Stage;

namespace {

// Type-erased completion of one transfer: delivers the outcome exactly once, on the
// executor of the operation that started it.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(Outcome outcome) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
public:
    explicit HandlerCompletion(Handler handler)
        : work_(std::in_place, asio::get_associated_executor(handler)), handler_(std::move(handler)) {}

    void complete(Outcome outcome) override {
        // The guard travels with the posted function and is released on the caller's thread
        // after the handler ran. Released here instead, on the engine's thread, it could touch
        // an io_context that its owner stopped and destroyed in the meantime. For the same
        // reason the handler waits until post() has returned here: post() wakes the caller's
        // thread and then signals its condition variable, and a handler that completed at
        // once could let the owner destroy the io_context under that signal.
        auto executor = work_->get_executor();
        auto posting = std::make_shared<std::mutex>();
        std::unique_lock posted(*posting);
        asio::post(executor, [posting, work = std::move(*work_), handler = std::move(handler_),
                              outcome = std::move(outcome)]() mutable {
            { std::lock_guard wait_for_post(*posting); }
            std::move(handler)(std::move(outcome));
            work.reset();
        });
        work_.reset();
    }

private:
    // Keeps the caller's io_context from running out of work while the transfer is away.
    std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
    Handler handler_;
};

TransportError plain_error(Stage stage, std::string detail) {
    TransportError error;
    error.stage = stage;
    error.detail = std::move(detail);
    return error;
}

struct CurlSlist {
    curl_slist* list = nullptr;
    CurlSlist() = default;
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& item) {
        curl_slist* next = curl_slist_append(list, item.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// How long the transfer thread sleeps when nothing at all is going on.
constexpr int idle_poll_limit_ms = 60 * 60 * 1000;

// Open connections kept for the next transfers: as many as may post at once (a worker per
// task up to the hard limit of 64, the run loop, the console). libcurl's default shrinks the
// cache with the number of transfers running, so every burst of completions to an HTTP/1.1
// Gateway closed most of its connections and the next burst paid a TLS handshake for each.
constexpr long kept_connections = 72;

// A CA bundle holds a few hundred certificates, well under a megabyte; the cap only keeps a
// wrong path from being read whole.
constexpr std::size_t max_ca_bundle_size = std::size_t{16} << 20;

Result<std::string> read_extra_ca_file(const std::string& path) {
    auto content = platform::read_file(path, max_ca_bundle_size);
    if (!content) {
        const auto& error = content.error();
        return fail(fmt::format("read extra CA file {}: {}", path,
                                error.kind() == platform::FileError::Kind::Os ? "cannot open" : error.message()));
    }
    return std::move(*content);
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

// One transfer, owned by the engine from submission to completion.
struct Transfer {
    std::uint64_t id = 0;
    std::string url;
    std::string body;
    std::unique_ptr<Completion> completion;

    CURL* easy = nullptr;
    CurlSlist headers;
    std::string response_body;
    bool body_too_large = false;  // the answer passed max_response_body and was abandoned
    bool connected = false;  // a connection was established or reused (TLS included)
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

class HttpEngine {
public:
    static Result<std::shared_ptr<HttpEngine>> create(HttpClientOptions options);
    ~HttpEngine() { shutdown(); }
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    const HttpClientOptions& options() const { return options_; }
    std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

    // Hands a transfer to the engine thread, or completes it at once after shutdown.
    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                incoming_.push_back(std::move(transfer));
                curl_multi_wakeup(multi_);
                return;
            }
        }
        transfer->completion->complete(fail(plain_error(Stage::Other, "HTTP client shut down")));
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        cancelled_.push_back(id);
        curl_multi_wakeup(multi_);
    }

    // Completes every transfer still in flight with a failure and joins the thread.
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            if (multi_ != nullptr) curl_multi_wakeup(multi_);
        }
        if (thread_.joinable()) thread_.join();
        cleanup();
    }

private:
    explicit HttpEngine(HttpClientOptions options) : options_(std::move(options)) {}

    Status prepare();
    void run();
    Status configure(Transfer& transfer);
    void finish(Transfer& transfer, CURLcode code);
    void cleanup();

    // An answer larger than the cap ends the transfer (a count other than the one given makes
    // libcurl fail with a write error): a broken or hostile Gateway cannot fill the memory.
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        if (bytes > max_response_body - transfer.response_body.size()) {
            transfer.body_too_large = true;
            return 0;
        }
        transfer.response_body.append(data, bytes);
        return bytes;
    }
    static int on_prerequest(void* user, char*, char*, int, int) {
        static_cast<Transfer*>(user)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    HttpClientOptions options_;
    std::string ca_bundle_;  // system bundle plus the extra CA, when one is configured
    CurlSlist resolve_;
    CurlSlist connect_to_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::atomic<std::uint64_t> next_id_{0};

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancelled_;

    // Engine thread only.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;
};

Result<std::shared_ptr<HttpEngine>> HttpEngine::create(HttpClientOptions options) {
    init_curl_once();
    std::shared_ptr<HttpEngine> engine(new HttpEngine(std::move(options)));
    auto prepared = engine->prepare();
    if (!prepared) return fail(std::move(prepared).error());
    try {
        engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(fmt::format("start transfer thread: {}", e.what()));
    }
    return engine;
}

Status HttpEngine::prepare() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return fail("create transfer set: libcurl multi handle unavailable");
    if (curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kept_connections) != CURLM_OK)
        return fail("create transfer set: libcurl refused the connection cache size");

    if (options_.extra_ca_file) {
        // Trusted in addition to the system store, never instead of it: the blob replaces the
        // default bundle file, so the bundle is copied in front of the extra CA.
        QUARVEL_TRY(extra, read_extra_ca_file(*options_.extra_ca_file));
        if (extra.empty()) return fail(fmt::format("read extra CA file {}: empty", *options_.extra_ca_file));
        CURL* probe = curl_easy_init();
        if (probe == nullptr) return fail("create transfer: libcurl easy handle unavailable");
        char* default_bundle = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle != nullptr) {
            // Without the system bundle only the extra CA is trusted, as before it was added.
            if (auto system = platform::read_file(default_bundle, max_ca_bundle_size)) ca_bundle_ = std::move(*system);
        }
        curl_easy_cleanup(probe);
        ca_bundle_ += "\n";
        ca_bundle_ += extra;
    }
    for (const auto& item : options_.resolve_overrides)
        if (!resolve_.append(item)) return fail("resolve override list: out of memory");
    for (const auto& item : options_.connect_to)
        if (!connect_to_.append(item)) return fail("connect-to override list: out of memory");
    return {};
}

Status HttpEngine::configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return fail("create transfer: libcurl easy handle unavailable");
    // No default headers besides the content type: libcurl's "Accept" and "Expect" are removed.
    if (!t.headers.append("Content-Type: application/json") || !t.headers.append("Accept:") ||
        !t.headers.append("Expect:"))
        return fail("create transfer: out of memory");

    const long connect_ms = static_cast<long>(options_.connect_timeout.count());
    const long total_ms = static_cast<long>(options_.request_timeout.count());

    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
    set(curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data()));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.list));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::on_write));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpEngine::on_prerequest));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer));
    if (resolve_.list != nullptr) set(curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.list));
    if (connect_to_.list != nullptr) set(curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.list));
    if (!ca_bundle_.empty()) {
        curl_blob blob{ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
        set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
    }
    if (rc != CURLE_OK) return fail(fmt::format("configure transfer: {}", curl_easy_strerror(rc)));
    return {};
}

namespace {

bool is_tls_establishment(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Maps a failed transfer to the stages the failure formatters read.
TransportError classify(CURLcode code, bool connected, bool got_status, long os_errno, std::string detail) {
    TransportError error;
    error.detail = std::move(detail);
    error.os_error = static_cast<int>(os_errno);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            error.stage = Stage::Dns;
            error.os_error = 0;  // a failed lookup is not an I/O error of the socket layer
            break;
        case CURLE_OPERATION_TIMEDOUT:
            error.timed_out = true;
            error.timed_out_while_connecting = !connected;
            error.stage = !connected ? Stage::Connect : got_status ? Stage::Body : Stage::Request;
            break;
        case CURLE_COULDNT_CONNECT:
            error.stage = Stage::Connect;
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_SEND_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            error.stage = Stage::Request;
            break;
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // Lost before the status line: the request failed; after it: the body did.
            error.stage = got_status ? Stage::Body : Stage::Request;
            break;
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR:
            error.stage = Stage::Body;
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            error.stage = Stage::Decode;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            error.stage = Stage::Redirect;
            break;
        case CURLE_HTTP_RETURNED_ERROR:
            error.stage = Stage::HttpStatus;
            break;
        default:
            error.stage = is_tls_establishment(code) ? Stage::Connect : Stage::Other;
            break;
    }
    return error;
}

}  // namespace

void HttpEngine::finish(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
        t.completion->complete(HttpResponse{static_cast<unsigned>(status), std::move(t.response_body)});
        return;
    }
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = t.body_too_large ? fmt::format("response body exceeds {} bytes", max_response_body)
                         : t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                      : curl_easy_strerror(code);
    auto error = classify(code, t.connected, status != 0, os_errno, std::move(detail));
    // A final status arrived before the failure: it is the Gateway's answer, and only its
    // body is missing.
    if (status >= 200) {
        t.completion->complete(HttpResponse{static_cast<unsigned>(status), {}, std::move(error)});
        return;
    }
    t.completion->complete(fail(std::move(error)));
}

void HttpEngine::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<std::uint64_t> cancelled;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            cancelled.swap(cancelled_);
            stopping = stopping_;
        }
        for (auto& t : incoming) {
            auto configured = configure(*t);
            if (configured && curl_multi_add_handle(multi_, t->easy) != CURLM_OK)
                configured = fail("add transfer: libcurl refused the handle");
            if (!configured) {
                t->completion->complete(fail(plain_error(Stage::Request, std::move(configured).error())));
                continue;
            }
            active_.emplace(t->id, std::move(t));
        }
        for (std::uint64_t id : cancelled) {
            auto it = active_.find(id);
            if (it == active_.end()) continue;  // finished already
            curl_multi_remove_handle(multi_, it->second->easy);
            it->second->completion->complete(fail(plain_error(Stage::Other, "request cancelled")));
            active_.erase(it);
        }
        if (stopping) {
            for (auto& [id, t] : active_) {
                curl_multi_remove_handle(multi_, t->easy);
                t->completion->complete(fail(plain_error(Stage::Other, "HTTP client shut down")));
            }
            active_.clear();
            return;
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi_, message->easy_handle);
            auto it = active_.find(raw->id);
            finish(*it->second, code);
            active_.erase(it);
        }
        // Sleeps until a socket is ready, libcurl's own timer is due, or a wakeup arrives: a
        // new transfer, a cancellation and shutdown all wake it, so an idle agent's transfer
        // thread needs no periodic look of its own.
        curl_multi_poll(multi_, nullptr, 0, idle_poll_limit_ms, nullptr);
    }
}

void HttpEngine::cleanup() {
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
}

}  // namespace detail

namespace {

asio::awaitable<Outcome> post_on(std::shared_ptr<detail::HttpEngine> engine, std::string url, std::string body) {
    auto initiate = [engine](auto handler, std::string u, std::string b) {
        using Handler = decltype(handler);
        auto transfer = std::make_unique<detail::Transfer>();
        transfer->id = engine->next_id();
        transfer->url = std::move(u);
        transfer->body = std::move(b);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Holds no strong reference: a cancellation after the client is gone is a no-op.
            slot.assign([weak = std::weak_ptr<detail::HttpEngine>(engine), id = transfer->id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto live = weak.lock()) live->cancel(id);
            });
        }
        transfer->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
        engine->submit(std::move(transfer));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiate, asio::use_awaitable, std::move(url), std::move(body));
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<detail::HttpEngine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() { engine_->shutdown(); }

asio::awaitable<Outcome> HttpClient::post_json(std::string url, std::string body) {
    // A free coroutine holding the engine, so the awaitable never refers back to this object.
    return post_on(engine_, std::move(url), std::move(body));
}

const HttpClientOptions& HttpClient::options() const { return engine_->options(); }

Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::milliseconds connect_timeout,
                                                      std::chrono::milliseconds request_timeout) {
    HttpClientOptions options;
    options.connect_timeout = connect_timeout;
    options.request_timeout = request_timeout;
    return build_http_client(std::move(options));
}

Result<std::shared_ptr<HttpClient>> build_http_client(HttpClientOptions options) {
    auto engine = detail::HttpEngine::create(std::move(options));
    if (!engine) return fail(fmt::format("build HTTP client: {}", engine.error()));
    return std::make_shared<HttpClient>(std::move(*engine));
}

}  // namespace quarvel::agent
