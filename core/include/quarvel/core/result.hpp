// A value or an error, returned by every fallible operation in the agent. Errors are
// values: nothing here throws across a module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarvel {

// Wraps an error so that Result<std::string, std::string> is never ambiguous.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

inline Failure<std::string> fail(const char* error) { return Failure<std::string>{error}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(state_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F> failure) : error_(E(std::move(failure.error))) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

using Status = Result<void, std::string>;

// Declares `var` from a Result expression, or returns its error from the enclosing function
// (whose own return type must accept a Failure of that error type).
#define QUARVEL_TRY(var, expr)                                        \
    auto var##_quarvel_result = (expr);                               \
    if (!var##_quarvel_result)                                        \
        return ::quarvel::fail(std::move(var##_quarvel_result).error()); \
    auto var = std::move(*var##_quarvel_result)

}  // namespace quarvel
