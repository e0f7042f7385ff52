// The one strict JSON reader used for every received body and every stored file, the one
// strict equality used to compare JSON documents, and a small field reader for records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::json {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects that `parse_strict` reads. Whatever is written to
// be read again by it must stay within this.
inline constexpr std::size_t max_nesting_depth = 128;

// Parses one JSON document. Rejects trailing content, invalid UTF-8, a raw NUL byte anywhere,
// a byte-order mark, an object key that occurs twice in one object ("duplicate field `name` at
// line L column C") and nesting deeper than 128 arrays or objects ("recursion limit exceeded
// at line L column C").
Result<Json> parse_strict(std::string_view text);

namespace detail {
// A strictly parsed document that remembers where each of its values ends in the text.
// After a successful parse, and until it is destroyed, it is the document whose positions
// `located` reports on this thread.
class LocatedDocument {
public:
    LocatedDocument();
    ~LocatedDocument();
    LocatedDocument(const LocatedDocument&) = delete;
    LocatedDocument& operator=(const LocatedDocument&) = delete;

    Status parse(std::string_view text);
    const Json& root() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    const State* previous_ = nullptr;
    bool active_ = false;
};
}  // namespace detail

// Appends " at line L column C" to `message`: the position just after `node` (for an
// object, after its closing brace) in the text being decoded by `decode_with` on this
// thread. Returns `message` unchanged for a value that was not read from that text.
std::string located(const Json& node, std::string message);

// Parses `text` strictly and hands the document to `read`. While `read` runs, the errors
// that the readers below make about the document's values carry their position.
template <class F>
auto decode_with(std::string_view text, F&& read) -> decltype(read(std::declval<const Json&>())) {
    detail::LocatedDocument document;
    if (auto parsed = document.parse(text); !parsed) return fail(std::move(parsed).error());
    return read(document.root());
}

// Exact equality: an integer never equals a float, integers compare by value whatever
// their signedness, objects compare as key sets, arrays element by element.
bool strict_equal(const Json& a, const Json& b);

// How a value's type is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// Reads the fields of one JSON object, producing the messages every decoder shares:
// "missing field `x`", "invalid type: integer `5`, expected a string", and the identifier
// messages of validated texts, each with its position when the object is being decoded by
// `decode_with`. Fields that are not asked for are ignored.
class ObjectReader {
public:
    // Fails with "invalid type: ..., expected {what}" when `value` is not an object.
    static Result<ObjectReader> of(const Json& value, std::string_view what);

    const Json& object() const { return *object_; }
    bool has(std::string_view field) const;  // present and not null

    Result<const Json*> required(std::string_view field) const;  // any JSON, null included
    const Json* optional(std::string_view field) const;          // nullptr when absent or null

    Result<std::string> required_string(std::string_view field) const;
    Result<std::optional<std::string>> optional_string(std::string_view field) const;
    Result<std::uint64_t> required_u64(std::string_view field) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;
    Result<std::uint32_t> required_u32(std::string_view field) const;
    Result<bool> required_bool(std::string_view field) const;

    template <class Id>
    Result<Id> required_id(std::string_view field) const;
    template <class Id>
    Result<std::optional<Id>> optional_id(std::string_view field) const;

private:
    explicit ObjectReader(const Json* object) : object_(object) {}
    const Json* object_;
};

// Typed readers for single values, with the same messages as ObjectReader.
Result<std::string> as_string(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::uint32_t> as_u32(const Json& value);
Result<bool> as_bool(const Json& value);

// A JSON string validated into an identifier type; a failure gives the identifier message.
template <class Id>
Result<Id> as_id(const Json& value) {
    auto text = as_string(value);
    if (!text) return fail(std::move(text).error());
    auto id = Id::create(std::move(*text));
    if (!id) return fail(located(value, std::move(id).error().message()));
    return std::move(*id);
}

template <class Id>
Result<Id> ObjectReader::required_id(std::string_view field) const {
    auto value = required(field);
    if (!value) return fail(std::move(value).error());
    return as_id<Id>(**value);
}

template <class Id>
Result<std::optional<Id>> ObjectReader::optional_id(std::string_view field) const {
    const Json* value = optional(field);
    if (!value) return std::optional<Id>{};
    auto id = as_id<Id>(*value);
    if (!id) return fail(std::move(id).error());
    return std::optional<Id>{std::move(*id)};
}

// Parses `text` strictly and decodes it with `T::from_json(const Json&) -> Result<T>`.
template <class T>
Result<T> decode(std::string_view text) {
    return decode_with(text, [](const Json& document) { return T::from_json(document); });
}

// Decodes a JSON array whose every element must decode; one bad element rejects all.
template <class T, class F>
Result<std::vector<T>> decode_array(const Json& value, F&& element) {
    if (!value.is_array()) return fail(located(value, "invalid type: " + describe(value) + ", expected a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& v : value) {
        auto item = element(v);
        if (!item) return fail(std::move(item).error());
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace quarvel::json
