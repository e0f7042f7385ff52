#include "gateway/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

namespace quarvel::gateway {

namespace {

constexpr int busy_timeout_ms = 5000;

std::string error_text(sqlite3* db, std::string_view context) {
    return fmt::format("{}: {}", context, db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) return fail(error_text(raw, fmt::format("open database {}", file.string())));
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    sqlite3_extended_result_codes(raw, 1);
    for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
        if (auto done = db.exec(pragma); !done) return fail(std::move(done).error());
    }
    return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(std::string_view sql) {
    // Only constant statements of this program come here; values always go through bind().
    std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = fmt::format("database: {}", message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return fail(error_text(db_, "database"));
    return Statement(db_, stmt);
}

Result<std::int64_t> Database::data_version() {
    QUARVEL_TRY(stmt, prepare("PRAGMA data_version"));
    QUARVEL_TRY(row, stmt.step());
    if (!row) return fail("database: no data version");
    return stmt.integer(0);
}

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_status_(std::move(other.bind_status_)) {}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK &&
        bind_status_)
        bind_status_ = fail(error_text(db_, "database bind"));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && bind_status_)
        bind_status_ = fail(error_text(db_, "database bind"));
    return *this;
}

Statement& Statement::bind_optional(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_optional(int index, std::optional<std::string> value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && bind_status_)
        bind_status_ = fail(error_text(db_, "database bind"));
    return *this;
}

Result<bool> Statement::step() {
    if (!bind_status_) return fail(bind_status_.error());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(db_, "database"));
}

Status Statement::run() {
    for (;;) {
        QUARVEL_TRY(row, step());
        if (!row) return {};
    }
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

Result<Transaction> Transaction::begin(Database& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(std::move(begun).error());
    return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    if (!db_) return fail("database: transaction already ended");
    auto done = db_->exec("COMMIT");
    if (done) db_ = nullptr;
    return done;
}

}  // namespace quarvel::gateway
