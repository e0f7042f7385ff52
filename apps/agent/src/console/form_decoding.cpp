/*
 * Turns URL-encoded text into a list of values ordered by the names the caller passes. Both
 * readers go through decode_url_encoded, which splits the text, decodes key and value, and keeps
 * the wanted fields. read_query and read_form differ in where the text comes from and in the
 * answer a failure becomes, and read_form checks the content type before it looks at the body. No
 * state is kept between calls.
 */
#include "console/form_decoding.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "identity/hex.hpp"
#include "quarvel/core/utf8.hpp"

namespace quarvel::agent {

namespace {

// "+" as a space and %XX escapes; nothing when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c != '%') {
            decoded += c;
        } else {
            // At a final "%" the substring is empty, which the size check below turns away. For
            // "%41" it is "41", giving one byte, "A".
            auto byte = hex_decode(text.substr(i + 1, 2));
            if (!byte || byte->size() != 1) return std::nullopt;
            decoded += static_cast<char>(byte->front());
            // Skips the two digits; the loop's own increment moves past the "%".
            i += 2;
        }
    }
    return decoded;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, hence the casts for bytes above
               // 0x7F.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

Result<std::vector<std::string>> decode_url_encoded(std::string_view encoded,
                                                    std::initializer_list<std::string_view> names) {
    // One slot per name, at the name's index. An unset slot means the field was not seen, while
    // "x=" fills it with an empty string and counts as present.
    std::vector<std::optional<std::string>> found(names.size());
    while (!encoded.empty()) {
        const auto amp = encoded.find('&');
        const std::string_view pair = encoded.substr(0, amp);
        // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        if (pair.empty()) continue;  // "a=1&&b=2"
        const auto equals = pair.find('=');
        // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value.
        // "a=1=2" splits at the first "=" and gives "1=2".
        auto key = percent_decode(pair.substr(0, equals));
        auto value = percent_decode(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        // Checked before the name is looked up, so a broken escape in a field nobody asked for
        // fails the whole text too.
        if (!key || !value) return fail("invalid percent-encoding");
        auto wanted = std::find(names.begin(), names.end(), *key);
        if (wanted == names.end()) continue;
        auto& slot = found[static_cast<std::size_t>(wanted - names.begin())];
        if (slot) return fail(fmt::format("duplicate field `{}`", *wanted));
        if (!utf8::is_valid(*value)) return fail(fmt::format("field `{}` is not valid UTF-8", *wanted));
        slot = std::move(*value);
    }
    std::vector<std::string> values;
    values.reserve(names.size());
    auto name = names.begin();
    for (auto& value : found) {
        // Slots and names advance together, so the error names the first missing field in the
        // caller's order.
        if (!value) return fail(fmt::format("missing field `{}`", *name));
        values.push_back(std::move(*value));
        ++name;
    }
    return values;
}

Result<std::vector<std::string>, ConsoleResponse> read_query(std::optional<std::string_view> query,
                                                             std::initializer_list<std::string_view> names) {
    // An absent query is read as an empty one, so it fails with the first requested name as
    // missing.
    auto fields = decode_url_encoded(query.value_or(std::string_view{}), names);
    if (!fields) return fail(plain_text(400, "Failed to deserialize query string: " + fields.error()));
    return std::move(*fields);
}

Result<std::vector<std::string>, ConsoleResponse> read_form(const ConsoleRequest& request,
                                                            std::initializer_list<std::string_view> names) {
    auto content_type = request[boost::beast::http::field::content_type];
    std::string_view media(content_type.data(), content_type.size());
    // Parameters are cut off first: "application/x-www-form-urlencoded; charset=UTF-8" passes. A
    // request without the header leaves an empty media type and gets the 415.
    media = trim(media.substr(0, media.find(';')));
    if (!equals_ignoring_case(media, "application/x-www-form-urlencoded"))
        return fail(plain_text(415, "Form requests must have Content-Type: application/x-www-form-urlencoded"));
    auto fields = decode_url_encoded(request.body(), names);
    if (!fields) return fail(plain_text(422, "Failed to deserialize form body: " + fields.error()));
    return std::move(*fields);
}

}  // namespace quarvel::agent
