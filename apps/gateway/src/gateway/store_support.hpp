// Helpers shared by the Store's source files only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "gateway/sqlite.hpp"
#include "gateway/store.hpp"
#include "quarvel/protocol/json.hpp"

// Returns the error of a Status-like expression from the enclosing function.
#define GW_DO(expr)                                                         \
    do {                                                                    \
        if (auto gw_do_status = (expr); !gw_do_status)                      \
            return ::quarvel::fail(std::move(gw_do_status).error());        \
    } while (0)

namespace quarvel::gateway {

// SQLite integers are signed; times and intervals above this are refused before storing.
inline constexpr std::uint64_t max_stored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline std::int64_t ms(std::uint64_t value) {
    return static_cast<std::int64_t>(value > max_stored ? max_stored : value);
}

inline int changes(Database& db) { return sqlite3_changes(db.handle()); }

inline Json nullable_integer(const Statement& stmt, int column) {
    auto value = stmt.optional_integer(column);
    return value ? Json(*value) : Json();
}

// A JSON document this Gateway wrote itself; null when absent.
inline Json stored_json(const std::optional<std::string>& text) {
    if (!text) return Json();
    auto parsed = json::parse_strict(*text);
    return parsed ? std::move(*parsed) : Json(*text);
}

}  // namespace quarvel::gateway
