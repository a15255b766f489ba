#pragma once
// A thin RAII layer over SQLite's C interface for the job store: one owned connection that keeps
// its prepared statements for the next call, statements with bound parameters, strict column
// reads, and a transaction that rolls back unless committed. Errors come back as StoreError values.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/job_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tn::import::sqlite {

class Statement;
struct StatementCache;

class Connection {
 public:
  // `flags` are SQLite's open flags.
  static StoreResult<Connection> open(const std::string& path, int flags);

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs one or more statements that take no parameters.
  StoreResult<void> exec(const char* sql);
  // The statement for this SQL text: the one kept from an earlier call when it is not in use,
  // else a new one, kept in turn when none is kept yet. Parsing a statement costs more than
  // running most of ours, and the store runs the same few again and again.
  StoreResult<Statement> prepare(std::string_view sql);
  // The connection's last error as a StoreError with the given result code.
  StoreError error(int result_code) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1. Bound texts are not copied: they must outlive the step that
  // uses them, which every caller here guarantees by binding and stepping in one scope.
  StoreResult<void> bind(int index, std::string_view text);
  StoreResult<void> bind(int index, std::int64_t value);
  StoreResult<void> bind_null(int index);

  // True when a row is ready to be read, false when the statement is done.
  StoreResult<bool> step();
  // Steps a statement that yields no rows it cares about, to its end.
  StoreResult<void> run();
  // Makes the statement ready to run again; its bindings stay until bound anew.
  void reset();

  // Strict reads by position: INTEGER only, TEXT only, TEXT or NULL.
  StoreResult<std::int64_t> integer(int column) const;
  StoreResult<std::string> text(int column) const;
  StoreResult<std::optional<std::string>> optional_text(int column) const;

 private:
  friend class Connection;
  // `kept_in_use` is the in-use mark of a kept statement (which goes back reset and without
  // bindings when this ends), null for a statement of its own (which is finalized).
  Statement(sqlite3* db, sqlite3_stmt* statement, bool* kept_in_use = nullptr)
      : db_(db), statement_(statement), kept_in_use_(kept_in_use) {}
  void release();
  StoreResult<void> checked_column(int column, int wanted_type, bool null_allowed) const;
  StoreResult<void> bound(int result_code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  bool* kept_in_use_ = nullptr;
};

// "BEGIN DEFERRED" now; "ROLLBACK" when it ends without commit() (its own failure ignored).
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // "COMMIT"; when that fails the transaction is rolled back on destruction.
  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

}  // namespace tn::import::sqlite
