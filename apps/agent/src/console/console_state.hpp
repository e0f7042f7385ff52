// The state every console handler shares: who this device is, where the Gateway is, the
// session store and broker shared with the run loop, the one-time confirmation tokens and
// the run-long approvals form token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admission/local_approval_broker.hpp"
#include "config/timing.hpp"
#include "console/peer_origin.hpp"
#include "gateway/http_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/session_store.hpp"

namespace quarvel::agent {

// Token prefixes, fixed for the build. The request id prefix is the Gateway's.
inline constexpr std::string_view oauth_request_prefix = "oar_";
inline constexpr std::string_view confirmation_token_prefix = "ocf_";
inline constexpr std::string_view approvals_form_token_prefix = "apf_";

// `prefix` followed by the 32 lower-case hex digits of a fresh UUID v4.
std::string make_console_token(std::string_view prefix);

// One-time confirmation tokens, each naming the OAuth request it was issued for. The lock is
// held for one insert or one removal and never across an await.
class ConfirmationTokens {
public:
    // More than this many entries are dropped all at once when the next one is issued.
    static constexpr std::size_t max_kept = 31;

    void issue(std::string token, std::string request_id);
    // Removes the token's entry and returns the request id it named.
    std::optional<std::string> take(const std::string& token);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> tokens_;
};

// Bounds on what one client may send or hold, so hostile input never grows a buffer without
// limit and a flood of connections cannot tie up the runtime.
struct ConsoleLimits {
    std::size_t max_connections = 64;     // more wait in the kernel's backlog
    std::uint32_t header_limit = 8192;    // request line and header fields: 431 beyond
    std::uint64_t body_limit = 8192;      // form bodies: 413 beyond
    std::size_t target_limit = 4096;      // path and query: 414 beyond
};

struct LocalOAuthState {
    std::string device_id;
    std::string gateway_origin;  // without trailing "/"
    std::string host_name;       // effective host name, shown on the confirmation page
    std::string approvals_form_token = make_console_token(approvals_form_token_prefix);
    std::shared_ptr<SessionStore> sessions;
    std::shared_ptr<SharedApprovalBroker> broker;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const Clock> clock = system_clock();
    Timing timing;
    ConsoleLimits limits;
    std::shared_ptr<ConfirmationTokens> confirmation_tokens = std::make_shared<ConfirmationTokens>();
    // Whose requests are refused as a task's, and the threads that look it up in /proc.
    TaskScope task_scope = TaskScope::of_this_process();
    std::shared_ptr<BlockingPool> peer_lookups = std::make_shared<BlockingPool>(2);
};

}  // namespace quarvel::agent
