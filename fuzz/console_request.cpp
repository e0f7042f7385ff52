// What the loopback console reads from a browser before any handler runs: the request itself
// (parsed with the console's limits), the Host check, the query and the form. Besides not
// crashing: a decoded field is UTF-8 and, escaped for a page, holds no markup character; and
// any values, URL-encoded, decode back to themselves.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "console/console_state.hpp"
#include "console/form_decoding.hpp"
#include "console/page_security.hpp"
#include "fuzz_support.hpp"
#include "quarvel/core/utf8.hpp"

namespace {

using namespace quarvel;
namespace http = boost::beast::http;

constexpr std::initializer_list<std::string_view> oauth_query = {"request_id"};
constexpr std::initializer_list<std::string_view> oauth_form = {"request_id", "csrf"};
constexpr std::initializer_list<std::string_view> resolve_form = {"approval_id", "decision", "csrf", "task_id"};

void check_fields(const std::vector<std::string>& fields) {
    for (const auto& field : fields) {
        fuzz::require(utf8::is_valid(field), "decoded fields are UTF-8", field);
        const std::string escaped = agent::local_html_escape(field);
        fuzz::require(escaped.find_first_of("<>\"'") == std::string::npos, "escaped fields hold no markup", escaped);
    }
}

template <class Decoded>
void check(const Decoded& decoded) {
    if (decoded) check_fields(*decoded);
}

// A whole request as the server reads it: the console's header and body limits, then the
// pieces every route looks at.
void read_request(std::string_view bytes) {
    const agent::ConsoleLimits limits;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    parser.body_limit(limits.body_limit);
    parser.eager(true);
    boost::system::error_code error;
    while (!parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        if (error == http::error::need_more) {
            // All that was sent is not a whole request: the client closed the connection.
            if (used == 0 || bytes.empty()) parser.put_eof(error);
            else continue;
        }
        if (error || used == 0) break;
    }
    if (error || !parser.is_done()) return;
    const agent::ConsoleRequest& request = parser.get();

    (void)agent::local_request_origin_ok(request);
    const std::string_view target(request.target().data(), request.target().size());
    std::optional<std::string_view> query;
    if (auto question = target.find('?'); question != std::string_view::npos) query = target.substr(question + 1);
    check(agent::read_query(query, oauth_query));
    check(agent::read_form(request, oauth_form));
    check(agent::read_form(request, resolve_form));
}

void decode_text(std::string_view encoded) {
    check(agent::decode_url_encoded(encoded, oauth_query));
    check(agent::decode_url_encoded(encoded, resolve_form));
}

// The resolve form's values separated by NUL bytes, written as a browser would send them, read back.
void encode_and_decode(std::string_view values) {
    std::vector<std::string> wanted;
    for (std::size_t start = 0; wanted.size() < resolve_form.size();) {
        const auto nul = values.find('\0', start);
        wanted.emplace_back(values.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        start = nul == std::string_view::npos ? values.size() : nul + 1;
    }
    std::string form;
    const std::initializer_list<std::string_view> names = resolve_form;
    auto name = names.begin();
    for (const auto& value : wanted) {
        if (!form.empty()) form += '&';
        form += *name++;
        form += '=';
        for (unsigned char c : value) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '_' || c == '.' || c == '~';
            if (c == ' ') {
                form += '+';
            } else if (plain) {
                form += static_cast<char>(c);
            } else {
                constexpr char hex[] = "0123456789ABCDEF";
                form += '%';
                form += hex[c >> 4];
                form += hex[c & 0xF];
            }
        }
    }
    auto decoded = agent::decode_url_encoded(form, resolve_form);
    bool all_utf8 = true;
    for (const auto& value : wanted) all_utf8 = all_utf8 && utf8::is_valid(value);
    fuzz::require(bool(decoded) == all_utf8, "an encoded form decodes exactly when its values are UTF-8", form);
    if (decoded) fuzz::require(*decoded == wanted, "an encoded form decodes to its values", form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr fuzz::Reader readers[] = {read_request, decode_text, encode_and_decode};
    fuzz::dispatch(readers, data, size);
    return 0;
}
