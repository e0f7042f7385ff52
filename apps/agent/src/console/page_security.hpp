// What every console page shares: the loopback origin check, HTML escaping, the security
// headers, and the error page. The console's pages are written here and in the two page
// files; nothing outside this folder builds console HTML.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quarvel::agent {

using ConsoleRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ConsoleResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The only Host values a page accepts, whatever address the server is bound to.
inline constexpr std::string_view loopback_host_ip = "127.0.0.1:28789";
inline constexpr std::string_view loopback_host_name = "localhost:28789";
inline constexpr std::string_view loopback_origin = "http://127.0.0.1:28789";

// Where the browser goes after a confirmed OAuth link; fixed at build time.
std::string_view connector_oauth_redirect_url();

// "&", "<", ">", '"' and "'" as entities, "&" first so no entity is escaped twice.
std::string local_html_escape(std::string_view text);

// True only for exactly one Host header whose value is byte for byte one of the two
// loopback host values. A second Host header fails: which one counts would be ambiguous.
bool local_request_origin_ok(const ConsoleRequest& request);

// The directives of the confirmation page's content security policy, joined by "; ".
std::string local_oauth_content_security_policy();

// No page of the console may be shown inside another site's frame, where a decoy could steer a
// click onto a decision: "x-frame-options: DENY", and "frame-ancestors 'none'" added to the
// answer's content security policy (or as its policy when it has none).
void forbid_framing(ConsoleResponse& response);

// An HTML error page with `status`, "cache-control: no-store" and `message` inserted as
// given (callers pass fixed texts only).
ConsoleResponse local_error_page(unsigned status, std::string_view message);
// The fixed 400 "审批结果无效。" page.
ConsoleResponse local_auth_error_page();

// A 200 HTML page ("text/html; charset=utf-8") with "cache-control: no-store".
ConsoleResponse html_page(std::string body);
// A plain-text answer without the console's headers (decoding failures).
ConsoleResponse plain_text(unsigned status, std::string text);
// An answer with an empty body and no headers beyond its length.
ConsoleResponse empty_answer(unsigned status);

}  // namespace quarvel::agent
