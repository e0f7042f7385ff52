#include "quarvel/protocol/json.hpp"

#include <functional>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "quarvel/core/utf8.hpp"

namespace quarvel::json {

// Where each value of a parsed document ends in its text: values inside objects by their
// address (map nodes never move), array elements by their array and index (a vector's
// elements move while it grows, the vector itself does not), and the root.
struct detail::LocatedDocument::State {
    std::string_view text;
    Json root;
    std::size_t root_end = 0;
    std::unordered_map<const Json*, std::size_t> member_ends;
    std::unordered_map<const Json::array_t*, std::vector<std::size_t>> element_ends;

    std::optional<std::size_t> end_of(const Json& node) const {
        if (&node == &root) return root_end;
        if (auto it = member_ends.find(&node); it != member_ends.end()) return it->second;
        std::less<const Json*> before;
        for (const auto& [array, ends] : element_ends) {
            if (array->empty()) continue;
            const Json* first = array->data();
            const Json* last = first + array->size();
            if (before(&node, first) || !before(&node, last)) continue;
            auto index = static_cast<std::size_t>(&node - first);
            if (index < ends.size()) return ends[index];
        }
        return std::nullopt;
    }
};

namespace {

using State = detail::LocatedDocument::State;

thread_local const State* t_decoding = nullptr;

// The nesting depth the usual JSON library allows before it refuses a document; it also
// keeps the recursive writers and comparisons well inside the stack.
constexpr std::size_t max_depth = max_nesting_depth;

// A character iterator that publishes how far the parser has read, so that the builder
// knows where each value ends.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        if (furthest_ && at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** furthest_;
};

// Builds the document like nlohmann's own DOM parser, but refuses a repeated key and deep
// nesting, and records where each value ends.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StrictBuilder(State& state, const char** read_up_to) : state_(state), read_up_to_(read_up_to) {}

    bool null() { return scalar(Json(nullptr), here()); }
    bool boolean(bool v) { return scalar(Json(v), here()); }
    bool number_integer(number_integer_t v) { return scalar(Json(v), number_end()); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v), number_end()); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v), number_end()); }
    bool string(string_t& v) { return scalar(Json(std::move(v)), here()); }
    bool binary(binary_t&) { return fail_at("binary values are not JSON", here()); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Json& object = *open_.back().node;
        if (object.contains(k)) return fail_at(fmt::format("duplicate field `{}`", k), here());
        pending_member_ = &(object[k] = nullptr);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line ..: cause".
        std::string what = e.what();
        auto colon = what.find(": ");
        return fail_at(colon == std::string::npos ? what : what.substr(colon + 2), position);
    }

    const std::string& error() const { return error_; }
    std::size_t error_position() const { return error_position_; }

private:
    // Where a value sits: in an object (by its member), in an array (by index), or at the root.
    struct Slot {
        const Json* member = nullptr;
        Json::array_t* array = nullptr;
        std::size_t index = 0;
    };
    struct Open {
        Json* node;
        Slot slot;
    };

    std::size_t here() const { return static_cast<std::size_t>(*read_up_to_ - state_.text.data()); }
    // The lexer reads one character past a number before it knows the number ended.
    std::size_t number_end() const {
        std::size_t end = here();
        auto in_number = [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        };
        while (end > 0 && !in_number(state_.text[end - 1])) --end;
        return end;
    }

    bool scalar(Json v, std::size_t end) {
        auto [node, slot] = place(std::move(v));
        (void)node;
        record(slot, end);
        return true;
    }
    bool open(Json container) {
        if (open_.size() >= max_depth) return fail_at("recursion limit exceeded", here());
        auto [node, slot] = place(std::move(container));
        open_.push_back(Open{node, slot});
        return true;
    }
    bool close() {
        record(open_.back().slot, here());
        open_.pop_back();
        return true;
    }

    std::pair<Json*, Slot> place(Json v) {
        if (open_.empty()) {
            state_.root = std::move(v);
            return {&state_.root, Slot{}};
        }
        Json& top = *open_.back().node;
        if (top.is_array()) {
            auto* array = top.get_ptr<Json::array_t*>();
            array->push_back(std::move(v));
            return {&array->back(), Slot{nullptr, array, array->size() - 1}};
        }
        *pending_member_ = std::move(v);
        return {pending_member_, Slot{pending_member_, nullptr, 0}};
    }
    void record(const Slot& slot, std::size_t end) {
        if (slot.member) {
            state_.member_ends[slot.member] = end;
        } else if (slot.array) {
            auto& ends = state_.element_ends[slot.array];
            if (ends.size() <= slot.index) ends.resize(slot.index + 1);
            ends[slot.index] = end;
        } else {
            state_.root_end = end;
        }
    }
    bool fail_at(std::string message, std::size_t position) {
        error_ = std::move(message);
        error_position_ = position;
        return false;
    }

    State& state_;
    const char** read_up_to_;
    std::vector<Open> open_;
    Json* pending_member_ = nullptr;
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

Status parse_into(std::string_view text, State& state) {
    state = State{};
    state.text = text;
    // The underlying parser skips a leading byte-order mark; a strict reader does not.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("syntax error while parsing value - a byte-order mark is not JSON" + position_suffix(text, 1));
    // The underlying lexer takes a NUL byte for the end of the input and would accept whatever
    // follows it unread (a second document, duplicate keys, bytes that are not UTF-8). JSON
    // text never holds a raw NUL, so a text that does is refused where the NUL stands.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("syntax error while parsing value - a NUL byte is not JSON" + position_suffix(text, nul + 1));
    const char* read_up_to = text.data();
    StrictBuilder builder(state, &read_up_to);
    TrackingIterator first(text.data(), &read_up_to), last(text.data() + text.size(), nullptr);
    bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (ok) return {};
    state.root = Json();
    // A syntax error may quote the offending bytes, which need not be UTF-8.
    return fail(utf8::lossy(builder.error()) + position_suffix(text, builder.error_position()));
}

}  // namespace

detail::LocatedDocument::LocatedDocument() : state_(std::make_unique<State>()) {}

detail::LocatedDocument::~LocatedDocument() {
    if (active_) t_decoding = previous_;
}

Status detail::LocatedDocument::parse(std::string_view text) {
    auto parsed = parse_into(text, *state_);
    if (parsed && !active_) {
        previous_ = t_decoding;
        t_decoding = state_.get();
        active_ = true;
    }
    return parsed;
}

const Json& detail::LocatedDocument::root() const { return state_->root; }

std::string located(const Json& node, std::string message) {
    if (t_decoding) {
        if (auto end = t_decoding->end_of(node)) message += position_suffix(t_decoding->text, *end);
    }
    return message;
}

Result<Json> parse_strict(std::string_view text) {
    State state;
    auto parsed = parse_into(text, state);
    if (!parsed) return fail(std::move(parsed).error());
    return std::move(state.root);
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
        // Replacing bad bytes: a string built in code need not be UTF-8, and dump would throw.
        case Json::value_t::string:
            return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {
Failure<std::string> invalid_type(const Json& value, std::string_view expected) {
    return fail(located(value, fmt::format("invalid type: {}, expected {}", describe(value), expected)));
}

// An integer no larger than `max`, named `expected` ("u64", "u32") in messages.
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
    if (value.is_number_integer())  // negative, or above `max`
        return fail(located(value, fmt::format("invalid value: {}, expected {}", describe(value), expected)));
    return invalid_type(value, expected);
}
}  // namespace

Result<std::string> as_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::uint64_t> as_u64(const Json& value) {
    return as_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> as_u32(const Json& value) {
    auto n = as_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail(std::move(n).error());
    return static_cast<std::uint32_t>(*n);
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
    if (it == object_->end()) return fail(located(*object_, fmt::format("missing field `{}`", field)));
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
    auto v = required(field);
    if (!v) return fail(std::move(v).error());
    return as_u32(**v);
}

Result<bool> ObjectReader::required_bool(std::string_view field) const {
    auto v = required(field);
    if (!v) return fail(std::move(v).error());
    return as_bool(**v);
}

}  // namespace quarvel::json
