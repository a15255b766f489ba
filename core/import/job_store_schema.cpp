#include "core/import/job_store.hpp"

#include <sqlite3.h>

#include <chrono>

#include "core/import/job_store_internal.hpp"

namespace tn::import {
namespace {

// The tables as they were first made; the later columns are added by the migrations below, so
// that new and old files end up alike. Larger pages (they only take effect in a new file) make
// storing a job of many files markedly faster.
constexpr const char* kSchema =
    "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS job ("
    "client_job_id TEXT PRIMARY KEY, "
    "server_job_id TEXT, "
    "root_path TEXT NOT NULL, "
    "root_name TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "skipped_json TEXT NOT NULL DEFAULT '{}');"
    "CREATE TABLE IF NOT EXISTS file ("
    "client_job_id TEXT NOT NULL REFERENCES job(client_job_id) ON DELETE CASCADE, "
    "idx INTEGER NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "origin_kind TEXT NOT NULL, "
    "origin_path TEXT NOT NULL, "
    "origin_inner TEXT, "
    "state TEXT NOT NULL, "
    "tries INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (client_job_id, idx));"
    "PRAGMA foreign_keys=ON;";

struct Migration {
  const char* probe;
  const char* change;
};
constexpr Migration kMigrations[] = {
    {"SELECT 1 FROM pragma_table_info('file') WHERE name = 'fail_reason'",
     "ALTER TABLE file ADD COLUMN fail_reason TEXT;"},
    {"SELECT 1 FROM pragma_table_info('job') WHERE name = 'keep_root'",
     "ALTER TABLE job ADD COLUMN keep_root INTEGER NOT NULL DEFAULT 0;"},
    // Jobs stored before it was kept count as never sent.
    {"SELECT 1 FROM pragma_table_info('job') WHERE name = 'creation_sent'",
     "ALTER TABLE job ADD COLUMN creation_sent INTEGER NOT NULL DEFAULT 0;"},
};

StoreResult<void> migrate(sqlite::Connection& connection, const Migration& migration) {
  auto probe = TN_TRY(connection.prepare(migration.probe));
  if (TN_TRY(probe.step())) return {};
  return connection.exec(migration.change);
}

}  // namespace

std::int64_t system_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

StoreResult<JobStore> open_job_store(const std::filesystem::path& path, SecondsClock clock) {
  // SQLite's own locking between threads is off: the store's lock serialises every use.
  auto connection = TN_TRY(sqlite::Connection::open(
      path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  sqlite3_extended_result_codes(connection.handle(), 1);
  sqlite3_busy_timeout(connection.handle(), 5000);
  TN_TRY(connection.exec(kSchema));
  for (const Migration& migration : kMigrations) TN_TRY(migrate(connection, migration));

  auto shared = std::make_shared<JobStore::Shared>();
  shared->connection = std::move(connection);
  shared->checkpointer = WalCheckpointer::attach(shared->connection);
  shared->clock = clock ? std::move(clock) : SecondsClock(system_seconds);
  return JobStore(std::move(shared));
}

}  // namespace tn::import
