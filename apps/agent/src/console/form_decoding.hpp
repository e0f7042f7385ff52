// Reading a page's query or form into its named text fields, before any handler runs.
// Failures are answered in plain text without the console's headers: 400 for a query, 415 for
// a form that is not URL-encoded, 422 for a form body that cannot be read.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/page_security.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::agent {

// The values of `names`, in that order, from URL-encoded text ("+" is a space). Each name must
// occur exactly once; other names are ignored. Errors: "missing field `x`", "duplicate field
// `x`", "invalid percent-encoding", "field `x` is not valid UTF-8".
Result<std::vector<std::string>> decode_url_encoded(std::string_view encoded,
                                                    std::initializer_list<std::string_view> names);

// The query's fields, or the 400 "Failed to deserialize query string: {error}" answer.
Result<std::vector<std::string>, ConsoleResponse> read_query(std::optional<std::string_view> query,
                                                             std::initializer_list<std::string_view> names);

// The form's fields, or the 415 answer (content type other than
// application/x-www-form-urlencoded) or the 422 "Failed to deserialize form body: {error}".
Result<std::vector<std::string>, ConsoleResponse> read_form(const ConsoleRequest& request,
                                                            std::initializer_list<std::string_view> names);

}  // namespace quarvel::agent
