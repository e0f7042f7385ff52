// Strict reading of an action's arguments: every member must be one the action reads, with the
// type it expects. A violation is thrown as ArgumentError, which the component turns into an
// "invalid_arguments" error naming the field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/protocol/json.hpp"

namespace quarvel::component_sdk {

class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Arguments {
public:
    explicit Arguments(json::Json value) : value_(std::move(value)) {}

    const json::Json& json() const { return value_; }

    // Refuses members other than `known` (and refuses arguments that are not an object).
    void allow_only(std::initializer_list<std::string_view> known) const;

    std::string required_string(std::string_view field) const;
    std::optional<std::string> optional_string(std::string_view field) const;
    std::optional<std::uint64_t> optional_u64(std::string_view field) const;
    std::optional<bool> optional_bool(std::string_view field) const;
    std::optional<std::vector<std::string>> optional_string_list(std::string_view field) const;
    std::optional<std::map<std::string, std::string>> optional_string_map(std::string_view field) const;

private:
    const json::Json* member(std::string_view field) const;
    json::Json value_;
};

}  // namespace quarvel::component_sdk
