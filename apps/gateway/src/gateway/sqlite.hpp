// A thin layer over SQLite: one connection, prepared statements with bound parameters only,
// and a transaction guard that rolls back unless committed. Errors are returned as texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarvel::gateway {

class Statement;

class Database {
public:
    // Opens (creating when absent) with WAL, foreign keys on and a busy timeout, so operator
    // commands and the server can share the file.
    static Result<Database> open(const std::filesystem::path& file);
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    ~Database();

    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // A counter that changes whenever another connection commits to the file.
    Result<std::int64_t> data_version();
    std::string last_error() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_optional(int index, std::optional<std::int64_t> value);
    Statement& bind_optional(int index, std::optional<std::string> value);
    Statement& bind_null(int index);

    // True with a row to read, false when done.
    Result<bool> step();
    // Runs to the end, for statements without rows.
    Status run();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    Status bind_status_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded. The
// write lock is taken at once, so two writers never deadlock upgrading a read.
class Transaction {
public:
    static Result<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

}  // namespace quarvel::gateway
