/*
 * Turns one console request into one response. The target's length and first character are
 * checked, then it is cut at the first question mark and the path alone is looked up in a fixed
 * table. The matching case checks the method before it reads any query or form, and passes the
 * decoded fields to a handler. A query or form that cannot be read yields a ready response in
 * place of fields, which goes back unchanged.
 */
#include "console/router.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "console/approvals_page.hpp"
#include "console/form_decoding.hpp"
#include "console/oauth_approval.hpp"

namespace quarvel::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

enum class Route { OAuthApprove, Approvals, ApprovalsResolve, Favicon, DevtoolsProbe };

struct RouteEntry {
    std::string_view path;
    Route route;
    http::verb method;
};

constexpr std::array<RouteEntry, 5> routes{{
    {"/oauth/approve", Route::OAuthApprove, http::verb::unknown},  // GET and POST
    {"/approvals", Route::Approvals, http::verb::get},
    {"/approvals/resolve", Route::ApprovalsResolve, http::verb::post},
    {"/favicon.ico", Route::Favicon, http::verb::get},
    {"/.well-known/appspecific/com.chrome.devtools.json", Route::DevtoolsProbe, http::verb::get},
}};

// HTTP requires a 405 to carry an Allow header, so `allowed` has to list exactly the methods that
// the calling case accepts.
ConsoleResponse method_not_allowed(std::string_view allowed) {
    auto response = empty_answer(405);
    response.set(http::field::allow, allowed);
    return response;
}

}  // namespace

asio::awaitable<ConsoleResponse> route_console_request(const LocalOAuthState& state, const ConsoleRequest& request) {
    const std::string_view target(request.target().data(), request.target().size());
    // The limit covers path and query together; a target of exactly `target_limit` characters
    // still passes.
    if (target.size() > state.limits.target_limit) co_return plain_text(414, "URI Too Long");
    if (!target.starts_with('/')) co_return plain_text(400, "Invalid request target");
    // The path is matched as sent; the query is left to the handler's decoding.
    const auto question = target.find('?');
    // Without a question mark `question` is npos and the whole target is the path.
    // "/approvals?a=1" gives "/approvals" and "a=1"; "/approvals?" gives a query that is present
    // but empty.
    const std::string_view path = target.substr(0, question);
    std::optional<std::string_view> query;
    if (question != std::string_view::npos) query = target.substr(question + 1);

    const RouteEntry* entry = nullptr;
    // Whole, case-sensitive comparison: "/approvals/" matches nothing and ends in the 404.
    for (const auto& candidate : routes)
        if (candidate.path == path) entry = &candidate;
    if (!entry) co_return empty_answer(404);
    const auto method = request.method();

    switch (entry->route) {
    case Route::Favicon:
    case Route::DevtoolsProbe:
        if (method != http::verb::get) co_return method_not_allowed("GET");
        co_return empty_answer(204);
    case Route::Approvals:
        if (method != http::verb::get) co_return method_not_allowed("GET");
        co_return local_approvals_page(state, request);
    case Route::ApprovalsResolve: {
        if (method != http::verb::post) co_return method_not_allowed("POST");
        // The fields are read back by position, so this list and the indexes below must change
        // together.
        auto form = read_form(request, {"approval_id", "decision", "csrf", "task_id"});
        if (!form) co_return std::move(form).error();
        const auto& fields = *form;
        const auto& approval_id = fields[0];
        const auto& decision = fields[1];
        const auto& csrf = fields[2];
        const auto& task_id = fields[3];
        // The handler takes `task_id` before `decision`, unlike the form's list. All four are form
        // texts, so go by the names here, not by the order.
        co_return local_approval_resolve(state, request, approval_id, task_id, decision, csrf);
    }
    case Route::OAuthApprove:
        if (method == http::verb::get) {
            auto fields = read_query(query, {"request_id"});
            if (!fields) co_return std::move(fields).error();
            co_return local_oauth_landing(state, request, (*fields)[0]);
        }
        if (method == http::verb::post) {
            auto form = read_form(request, {"request_id", "csrf"});
            if (!form) co_return std::move(form).error();
            // Named, not passed as temporaries, across the await.
            const auto& fields = *form;
            co_return co_await local_oauth_confirm(state, request, fields[0], fields[1]);
        }
        co_return method_not_allowed("GET,POST");
    }
    co_return empty_answer(404);
}

}  // namespace quarvel::agent
