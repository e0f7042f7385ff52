#include "quarvel/component_sdk/arguments.hpp"

#include <algorithm>
#include <string>

namespace quarvel::component_sdk {
namespace {

[[noreturn]] void refuse(std::string_view field, std::string_view expected) {
    throw ArgumentError(std::string(field) + ": expected " + std::string(expected));
}

}  // namespace

void Arguments::allow_only(std::initializer_list<std::string_view> known) const {
    if (!value_.is_object()) throw ArgumentError("arguments: expected an object");
    for (const auto& [key, value] : value_.items())
        if (std::find(known.begin(), known.end(), key) == known.end())
            throw ArgumentError(key + ": not an argument of this action");
}

const json::Json* Arguments::member(std::string_view field) const {
    if (!value_.is_object()) throw ArgumentError("arguments: expected an object");
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

std::string Arguments::required_string(std::string_view field) const {
    auto value = optional_string(field);
    if (!value) refuse(field, "a string");
    return *value;
}

std::optional<std::string> Arguments::optional_string(std::string_view field) const {
    const auto* value = member(field);
    if (!value) return std::nullopt;
    if (!value->is_string()) refuse(field, "a string");
    return value->get<std::string>();
}

std::optional<std::uint64_t> Arguments::optional_u64(std::string_view field) const {
    const auto* value = member(field);
    if (!value) return std::nullopt;
    if (!value->is_number_unsigned()) refuse(field, "a non-negative integer");
    return value->get<std::uint64_t>();
}

std::optional<bool> Arguments::optional_bool(std::string_view field) const {
    const auto* value = member(field);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) refuse(field, "true or false");
    return value->get<bool>();
}

std::optional<std::vector<std::string>> Arguments::optional_string_list(std::string_view field) const {
    const auto* value = member(field);
    if (!value) return std::nullopt;
    if (!value->is_array()) refuse(field, "an array of strings");
    std::vector<std::string> items;
    for (const auto& item : *value) {
        if (!item.is_string()) refuse(field, "an array of strings");
        items.push_back(item.get<std::string>());
    }
    return items;
}

std::optional<std::map<std::string, std::string>> Arguments::optional_string_map(std::string_view field) const {
    const auto* value = member(field);
    if (!value) return std::nullopt;
    if (!value->is_object()) refuse(field, "an object of strings");
    std::map<std::string, std::string> items;
    for (const auto& [key, item] : value->items()) {
        if (!item.is_string()) refuse(field, "an object of strings");
        items.emplace(key, item.get<std::string>());
    }
    return items;
}

}  // namespace quarvel::component_sdk
