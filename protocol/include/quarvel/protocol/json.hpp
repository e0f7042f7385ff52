// The one strict JSON reader used for every received body and every stored file, the one
// strict equality used to compare JSON documents, and a small field reader for records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarvel/core/identifiers.hpp"
#include "quarvel/core/result.hpp"

namespace quarvel::json {

using Json = nlohmann::json;

// Parses one JSON document. Rejects trailing content, invalid UTF-8 and an object key that
// occurs twice in one object ("duplicate field `name` at line L column C").
Result<Json> parse_strict(std::string_view text);

// Exact equality: an integer never equals a float, integers compare by value whatever
// their signedness, objects compare as key sets, arrays element by element.
bool strict_equal(const Json& a, const Json& b);

// How a value's type is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// Reads the fields of one JSON object, producing the messages every decoder shares:
// "missing field `x`", "invalid type: integer `5`, expected a string", and the identifier
// messages of validated texts. Fields that are not asked for are ignored.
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
    Result<Id> required_id(std::string_view field) const {
        auto text = required_string(field);
        if (!text) return fail(std::move(text).error());
        return to_id<Id>(std::move(*text));
    }
    template <class Id>
    Result<std::optional<Id>> optional_id(std::string_view field) const {
        auto text = optional_string(field);
        if (!text) return fail(std::move(text).error());
        if (!*text) return std::optional<Id>{};
        auto id = to_id<Id>(std::move(**text));
        if (!id) return fail(std::move(id).error());
        return std::optional<Id>{std::move(*id)};
    }

    template <class Id>
    static Result<Id> to_id(std::string text) {
        auto id = Id::create(std::move(text));
        if (!id) return fail(std::move(id).error().message());
        return std::move(*id);
    }

private:
    explicit ObjectReader(const Json* object) : object_(object) {}
    const Json* object_;
};

// Typed readers for single values, with the same messages as ObjectReader.
Result<std::string> as_string(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<bool> as_bool(const Json& value);

// Parses `text` strictly and decodes it with `T::from_json(const Json&) -> Result<T>`.
template <class T>
Result<T> decode(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return fail(std::move(parsed).error());
    return T::from_json(*parsed);
}

// Decodes a JSON array whose every element must decode; one bad element rejects all.
template <class T, class F>
Result<std::vector<T>> decode_array(const Json& value, F&& element) {
    if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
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
