/*
 * Wraps an SQLite connection, its statements and its transactions in move-only RAII types.
 * Connection::prepare keeps one parsed statement per SQL text. A Statement lent from that cache
 * points at the entry's in-use mark, and on release it resets and unbinds the statement instead of
 * finalizing it, so the next prepare of the same text reuses it. While a kept statement is busy,
 * prepare parses one of its own, which is finalized on release. Every failing SQLite call comes
 * back as a StoreError value.
 */
#include "core/import/sqlite.hpp"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/runtime/try.hpp"

namespace tn::import::sqlite {

// One cached statement, and whether a live Statement holds it; the mark keeps two holders from
// stepping the same handle.
struct KeptStatement {
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
};

// Looks texts up without making a string of the SQL text for every call.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// By SQL text. Nodes of an unordered_map stay where they are, so a statement's in-use mark can
// be pointed at while the map grows.
struct StatementCache {
  std::unordered_map<std::string, KeptStatement, TextHash, std::equal_to<>> statements;
};

Connection::Connection() = default;
// Only a connection built from a handle gets a cache; a default one has none, and prepare then
// never keeps a statement.
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

StoreResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection connection(db);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    // A null handle leaves only SQLite's generic text for rc; otherwise the handle's own message
    // describes the failure.
    if (db == nullptr) {
      return std::unexpected(StoreError{StoreError::Kind::Sqlite, rc, sqlite3_errstr(rc)});
    }
    return std::unexpected(connection.error(sqlite3_extended_errcode(db)));
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases this connection's own handle and statements before taking over the other's; a
    // self-move changes nothing.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    // Finalizing the kept statements first lets sqlite3_close_v2 release the handle at once
    // instead of deferring until they are gone; a null handle is a no-op for it.
    for (auto& [sql, kept] : cache_->statements) sqlite3_finalize(kept.statement);
    cache_.reset();
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The message comes from the handle when there is one, since it describes the last failure; the
// code is whatever the caller passes, usually the extended code.
StoreError Connection::error(int result_code) const {
  return StoreError{StoreError::Kind::Sqlite, result_code,
                    db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(result_code)};
}

StoreResult<void> Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(sqlite3_extended_errcode(db_)));
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  KeptStatement* kept = nullptr;
  if (cache_) {
    // Three cases: unseen text gets an empty cache slot that the new statement fills; a free kept
    // statement is lent out at once; a busy one falls through with kept null and a statement of
    // its own is parsed.
    if (const auto it = cache_->statements.find(sql); it == cache_->statements.end()) {
      kept = &cache_->statements.try_emplace(std::string(sql)).first->second;
    } else if (!it->second.in_use) {
      it->second.in_use = true;
      return Statement(db_, it->second.statement, &it->second.in_use);
    }
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    kept != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    // The empty slot is removed so that a later call parses again instead of finding a null
    // statement marked free.
    if (kept != nullptr) cache_->statements.erase(cache_->statements.find(sql));
    return std::unexpected(error(sqlite3_extended_errcode(db_)));
  }
  if (kept == nullptr) return Statement(db_, statement);  // the kept one is busy: one of its own
  kept->statement = statement;
  kept->in_use = true;
  return Statement(db_, statement, &kept->in_use);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      kept_in_use_(std::exchange(other.kept_in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    kept_in_use_ = std::exchange(other.kept_in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (kept_in_use_ != nullptr) {
    // Reset, so that it holds no read transaction open while it waits for the next call, and
    // without bindings, whose texts belong to the caller.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *kept_in_use_ = false;
    kept_in_use_ = nullptr;
  } else {
    // A statement of its own is finalized here; a moved-from one has a null pointer, which SQLite
    // finalizes as a no-op.
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
}

// Bind failures carry SQLite's generic text for the code, not the connection's message.
StoreResult<void> Statement::bound(int result_code) const {
  if (result_code != SQLITE_OK) {
    return std::unexpected(StoreError{StoreError::Kind::Sqlite, result_code, sqlite3_errstr(result_code)});
  }
  return {};
}

StoreResult<void> Statement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  return bound(sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(statement_, index, value));
}

StoreResult<void> Statement::bind_null(int index) { return bound(sqlite3_bind_null(statement_, index)); }

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Step failures use the extended code and the connection's message rather than the plain rc.
  return std::unexpected(StoreError{StoreError::Kind::Sqlite, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)});
}

StoreResult<void> Statement::run() {
  while (true) {
    // Rows are discarded; the loop ends when step reports the statement done, and an error from
    // step is passed on.
    if (!TN_TRY(step())) return {};
  }
}

void Statement::reset() { sqlite3_reset(statement_); }

StoreResult<void> Statement::checked_column(int column, int wanted_type, bool null_allowed) const {
  // Out of range gives NoColumn with the index; a type mismatch gives WrongType with the column's
  // name, or empty text when SQLite has none.
  if (column < 0 || column >= sqlite3_column_count(statement_)) {
    return std::unexpected(StoreError{StoreError::Kind::NoColumn, 0, {}, column});
  }
  const int type = sqlite3_column_type(statement_, column);
  // No conversion: an INTEGER column read through text() fails here instead of being turned into
  // text by SQLite.
  if (type == wanted_type || (null_allowed && type == SQLITE_NULL)) return {};
  const char* name = sqlite3_column_name(statement_, column);
  return std::unexpected(StoreError{StoreError::Kind::WrongType, 0, name != nullptr ? name : "", column});
}

StoreResult<std::int64_t> Statement::integer(int column) const {
  TN_TRY(checked_column(column, SQLITE_INTEGER, false));
  return sqlite3_column_int64(statement_, column);
}

StoreResult<std::string> Statement::text(int column) const {
  TN_TRY(checked_column(column, SQLITE_TEXT, false));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The byte count is taken after the text pointer, the order SQLite asks for so the count matches
  // that text; a null pointer becomes an empty string.
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

StoreResult<std::optional<std::string>> Statement::optional_text(int column) const {
  TN_TRY(checked_column(column, SQLITE_TEXT, true));
  // NULL becomes nullopt; only a TEXT value goes on to text(), which checks the column again.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return std::optional<std::string>(TN_TRY(text(column)));
}

StoreResult<Transaction> Transaction::begin(Connection& connection) {
  // Deferred: SQLite takes no lock until the first read or write inside the transaction.
  TN_TRY(connection.exec("BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) (void)connection_->exec("ROLLBACK");
}

StoreResult<void> Transaction::commit() {
  auto ok = connection_->exec("COMMIT");
  if (ok) open_ = false;
  return ok;
}

}  // namespace tn::import::sqlite
