// Identifier value types: owned UTF-8 texts that exist only after validation, compare and
// order bytewise, display unchanged, and travel in JSON as plain strings.
#pragma once

#include <compare>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvel/core/result.hpp"

namespace quarvel {

class IdentifierError {
public:
    enum class Kind { Empty, TooLong, ControlCharacter };

    static IdentifierError empty() { return IdentifierError(Kind::Empty, 0); }
    static IdentifierError too_long(std::size_t limit) { return IdentifierError(Kind::TooLong, limit); }
    static IdentifierError control_character() { return IdentifierError(Kind::ControlCharacter, 0); }

    Kind kind() const { return kind_; }
    // The byte limit that was exceeded; meaningful for TooLong only.
    std::size_t limit() const { return limit_; }
    // "identifier must not be empty", "identifier exceeds 256 bytes", ...
    std::string message() const;
    // The variant name: "Empty", "TooLong(256)", "ControlCharacter".
    std::string debug() const;

    bool operator==(const IdentifierError&) const = default;

private:
    IdentifierError(Kind kind, std::size_t limit) : kind_(kind), limit_(limit) {}
    Kind kind_;
    std::size_t limit_;
};

// Checks, in order: empty, longer than `limit` bytes, any Unicode Cc control scalar (a byte
// sequence that is not UTF-8 counts as one).
Result<void, IdentifierError> validate_text(std::string_view text, std::size_t limit);

// The shared shape of every validated text type. `Tag` supplies the limit and the error type.
template <class Tag>
class ValidatedText {
public:
    using Error = typename Tag::Error;
    static constexpr std::size_t limit = Tag::limit;

    static Result<ValidatedText, Error> create(std::string text) {
        auto checked = Tag::validate(text);
        if (!checked) return fail(std::move(checked).error());
        return ValidatedText(std::move(text));
    }

    const std::string& str() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }

    friend bool operator==(const ValidatedText&, const ValidatedText&) = default;
    friend std::strong_ordering operator<=>(const ValidatedText& a, const ValidatedText& b) {
        // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
        int c = a.text_.compare(b.text_);
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    friend std::ostream& operator<<(std::ostream& out, const ValidatedText& v) { return out << v.text_; }

private:
    explicit ValidatedText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct IdentifierTag256 {
    using Error = IdentifierError;
    static constexpr std::size_t limit = 256;
    static Result<void, IdentifierError> validate(std::string_view t) { return validate_text(t, limit); }
};
struct CapabilityTag {
    using Error = IdentifierError;
    static constexpr std::size_t limit = 128;
    static Result<void, IdentifierError> validate(std::string_view t) { return validate_text(t, limit); }
};

// Distinct tag types make distinct, non-interchangeable identifier types.
struct TaskIdTag : IdentifierTag256 {};
struct SessionIdTag : IdentifierTag256 {};
struct DeviceIdTag : IdentifierTag256 {};
struct IdempotencyKeyTag : IdentifierTag256 {};

using TaskId = ValidatedText<TaskIdTag>;
using SessionId = ValidatedText<SessionIdTag>;
using DeviceId = ValidatedText<DeviceIdTag>;
using IdempotencyKey = ValidatedText<IdempotencyKeyTag>;
using Capability = ValidatedText<CapabilityTag>;

// Builds a value from a text the agent itself fixed; a failure is a broken invariant and
// aborts with `what` (for example "git capability must be valid").
template <class T>
T must(Result<T, typename T::Error> r, std::string_view what);

[[noreturn]] void abort_with(std::string_view message);

// In JSON every identifier is a plain string. Reading one back goes through the record
// decoders of the protocol module, which validate it.
template <class Json, class Tag>
void to_json(Json& j, const ValidatedText<Tag>& v) {
    j = v.str();
}

template <class T>
T must(Result<T, typename T::Error> r, std::string_view what) {
    if (!r) abort_with(what);
    return std::move(r).value();
}

}  // namespace quarvel

template <class Tag>
struct fmt::formatter<quarvel::ValidatedText<Tag>> : fmt::formatter<std::string_view> {
    auto format(const quarvel::ValidatedText<Tag>& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.view(), ctx);
    }
};

template <class Tag>
struct std::hash<quarvel::ValidatedText<Tag>> {
    std::size_t operator()(const quarvel::ValidatedText<Tag>& v) const noexcept {
        return std::hash<std::string_view>{}(v.view());
    }
};
