#include "quarvel/protocol/json.hpp"

#include <vector>

#include <fmt/format.h>

namespace quarvel::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a repeated key.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail_with("binary values are not JSON", 0); }

    bool start_object(std::size_t) {
        Json* slot = place(Json::object());
        stack_.push_back(slot);
        return true;
    }
    bool key(string_t& k) {
        Json& object = *stack_.back();
        if (object.contains(k)) {
            duplicate_ = k;
            return false;
        }
        pending_key_ = &(object[k] = nullptr);
        return true;
    }
    bool end_object() { stack_.pop_back(); return true; }
    bool start_array(std::size_t) {
        Json* slot = place(Json::array());
        stack_.push_back(slot);
        return true;
    }
    bool end_array() { stack_.pop_back(); return true; }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        return fail_with(e.what(), position);
    }

    const std::optional<std::string>& duplicate() const { return duplicate_; }
    const std::string& error() const { return error_; }
    std::size_t error_position() const { return error_position_; }

private:
    bool put(Json v) { place(std::move(v)); return true; }
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *pending_key_ = std::move(v);
        return pending_key_;
    }
    bool fail_with(std::string message, std::size_t position) {
        error_ = std::move(message);
        error_position_ = position;
        return false;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* pending_key_ = nullptr;
    std::optional<std::string> duplicate_;
    std::string error_;
    std::size_t error_position_ = 0;
};

std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// nlohmann's messages carry a "[json.exception.parse_error.101] parse error at line ..:"
// prefix; keep only the cause.
std::string syntax_cause(const std::string& what) {
    auto colon = what.find(": ");
    std::string cause = colon == std::string::npos ? what : what.substr(colon + 2);
    return cause;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    Json root;
    StrictBuilder builder(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (ok) return root;
    if (builder.duplicate()) {
        // Point at the end of the key's second occurrence (escaped keys fall back to the end).
        std::string quoted = Json(*builder.duplicate()).dump();
        std::size_t first = text.find(quoted);
        std::size_t second = first == std::string_view::npos ? first : text.find(quoted, first + 1);
        std::size_t at = second == std::string_view::npos ? text.size() : second + quoted.size();
        return fail(fmt::format("duplicate field `{}`{}", *builder.duplicate(),
                                position_suffix(text, at)));
    }
    return fail(syntax_cause(builder.error()) + position_suffix(text, builder.error_position()));
}

bool strict_equal(const Json& a, const Json& b) {
    using V = Json::value_t;
    auto is_int = [](const Json& j) { return j.is_number_integer(); };  // signed or unsigned
    if (is_int(a) && is_int(b)) {
        bool a_neg = a.type() == V::number_integer && a.get<std::int64_t>() < 0;
        bool b_neg = b.type() == V::number_integer && b.get<std::int64_t>() < 0;
        if (a_neg != b_neg) return false;
        if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number() || b.is_number()) return false;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case V::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !strict_equal(it.value(), *other)) return false;
            }
            return true;
        }
        case V::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!strict_equal(a[i], b[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {
Failure<std::string> invalid_type(const Json& value, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}
}  // namespace

Result<std::string> as_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::uint64_t> as_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer())  // signed: only reached for negative values
        return fail(fmt::format("invalid value: {}, expected u64", describe(value)));
    return invalid_type(value, "u64");
}

Result<bool> as_bool(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<ObjectReader> ObjectReader::of(const Json& value, std::string_view what) {
    if (!value.is_object()) return invalid_type(value, what);
    return ObjectReader(&value);
}

bool ObjectReader::has(std::string_view field) const { return optional(field) != nullptr; }

Result<const Json*> ObjectReader::required(std::string_view field) const {
    auto it = object_->find(field);
    if (it == object_->end()) return fail(fmt::format("missing field `{}`", field));
    return &*it;
}

const Json* ObjectReader::optional(std::string_view field) const {
    auto it = object_->find(field);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::string> ObjectReader::required_string(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(std::move(v).error());
    return as_string(**v);
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view field) const {
    const Json* v = optional(field);
    if (!v) return std::optional<std::string>{};
    auto s = as_string(*v);
    if (!s) return fail(std::move(s).error());
    return std::optional<std::string>{std::move(*s)};
}

Result<std::uint64_t> ObjectReader::required_u64(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(std::move(v).error());
    return as_u64(**v);
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view field) const {
    const Json* v = optional(field);
    if (!v) return std::optional<std::uint64_t>{};
    auto n = as_u64(*v);
    if (!n) return fail(std::move(n).error());
    return std::optional<std::uint64_t>{*n};
}

Result<std::uint32_t> ObjectReader::required_u32(std::string_view field) const {
    auto n = required_u64(field);
    if (!n) return fail(std::move(n).error());
    if (*n > 0xFFFFFFFFull) return fail(fmt::format("invalid value: integer `{}`, expected u32", *n));
    return static_cast<std::uint32_t>(*n);
}

Result<bool> ObjectReader::required_bool(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(std::move(v).error());
    return as_bool(**v);
}

}  // namespace quarvel::json
