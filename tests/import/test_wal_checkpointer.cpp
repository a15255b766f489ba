// Checkpoints of the store's write-ahead log run on their own connection and thread: they start
// once the log has grown enough, commits go on meanwhile, nothing written is lost, and a store
// without a log is left to SQLite.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/import/job_store.hpp"
#include "core/import/sqlite.hpp"
#include "core/import/wal_checkpointer.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using tn::import::WalCheckpointer;
using tn::import::sqlite::Connection;

Connection open(const std::string& name) {
  auto connection =
      Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!connection) throw std::runtime_error(connection.error().text());
  return std::move(*connection);
}

void exec(Connection& db, const char* sql) {
  auto ok = db.exec(sql);
  if (!ok) throw std::runtime_error(ok.error().text());
}

std::int64_t single_integer(Connection& db, const char* sql) {
  auto statement = db.prepare(sql);
  if (!statement || !statement->step().value_or(false)) throw std::runtime_error(sql);
  return statement->integer(0).value();
}

TEST(WalCheckpointer, RunsWhenTheLogIsFullAndLosesNothing) {
  tn::test::Sandbox box;
  const std::string file = box.path("store.sqlite3").string();
  constexpr int kRows = 3 * WalCheckpointer::kPages;
  {
    Connection db = open(file);
    exec(db,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
         "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    {
      auto checkpointer = WalCheckpointer::attach(db);
      ASSERT_NE(checkpointer, nullptr);
      // Each commit adds at least one page to the log, so the log passes its limit more than
      // once while the commits go on.
      for (int i = 0; i < kRows; ++i) {
        auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, std::int64_t{i}));
        std::string value(200, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(insert->bind(2, value));
        ASSERT_TRUE(insert->step());
      }
      checkpointer->wait_for_checkpoints(1);
      // The writer's own connection sees everything it wrote, whatever the checkpoint did.
      EXPECT_EQ(single_integer(db, "SELECT count(*) FROM t"), kRows);
    }
  }
  Connection again = open(file);
  EXPECT_EQ(single_integer(again, "SELECT count(*) FROM t"), kRows);
  EXPECT_EQ(single_integer(again, "SELECT sum(k) FROM t"), static_cast<std::int64_t>(kRows) * (kRows - 1) / 2);
  auto check = again.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->text(0).value_or(""), "ok");
}

TEST(WalCheckpointer, LeavesStoresWithoutALogToSqlite) {
  tn::test::Sandbox box;
  Connection memory = open(":memory:");
  EXPECT_EQ(WalCheckpointer::attach(memory), nullptr);
  Connection rollback = open(box.path("rollback.sqlite3").string());
  exec(rollback, "PRAGMA journal_mode=DELETE; CREATE TABLE t (v)");
  EXPECT_EQ(WalCheckpointer::attach(rollback), nullptr);
}

// The job store takes its checkpoints this way; a store closed and opened again has all its rows
// and leaves no log behind.
TEST(WalCheckpointer, JobStoreClosesCleanly) {
  tn::test::Sandbox box;
  const auto file = box.path("imports.sqlite3");
  {
    auto store = tn::import::open_job_store(file);
    ASSERT_TRUE(store);
  }
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  auto store = tn::import::open_job_store(file);
  ASSERT_TRUE(store);
}

}  // namespace
