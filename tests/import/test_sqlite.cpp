// The SQLite layer's kept statements: a statement comes back for the next call with the same SQL
// text, reset and without its bindings; one still in use is never handed out twice; and a kept
// statement holds no read transaction open between calls.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/import/sqlite.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using tn::import::sqlite::Connection;
using tn::import::sqlite::Statement;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = db.exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER NOT NULL);"
        "INSERT INTO t VALUES (1), (2), (3);");
    ASSERT_TRUE(ok) << ok.error().text();
  }

  Connection open() {
    auto connection = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!connection) throw std::runtime_error(connection.error().text());
    return std::move(*connection);
  }

  Statement prepare(Connection& connection, const char* sql) {
    auto statement = connection.prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().text());
    return std::move(*statement);
  }

  // The rest of a statement's rows, first column.
  std::vector<std::int64_t> rest(Statement& statement) {
    std::vector<std::int64_t> values;
    while (*statement.step()) values.push_back(*statement.integer(0));
    return values;
  }

  tn::test::Sandbox box;
  std::filesystem::path file = box.path("t.sqlite3");
  Connection db = open();
};

constexpr const char* kAll = "SELECT v FROM t ORDER BY v";

TEST_F(SqliteTest, TheSameTextAgainRunsFromTheStart) {
  for (int round = 0; round < 3; ++round) {
    auto select = prepare(db, kAll);
    ASSERT_TRUE(*select.step());  // left after the first row
    EXPECT_EQ(*select.integer(0), 1);
  }
  auto select = prepare(db, kAll);
  EXPECT_EQ(rest(select), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(SqliteTest, AStatementInUseIsNotHandedOutAgain) {
  auto outer = prepare(db, kAll);
  ASSERT_TRUE(*outer.step());
  {
    auto inner = prepare(db, kAll);
    EXPECT_EQ(rest(inner), (std::vector<std::int64_t>{1, 2, 3}));
    auto again = prepare(db, kAll);  // the inner one, done, or one of its own: either runs whole
    EXPECT_EQ(rest(again), (std::vector<std::int64_t>{1, 2, 3}));
  }
  EXPECT_EQ(rest(outer), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(SqliteTest, BindingsDoNotOutliveTheCall) {
  const char* sql = "SELECT ?1";
  {
    auto select = prepare(db, sql);
    ASSERT_TRUE(select.bind(1, std::string_view("abc")));
    ASSERT_TRUE(*select.step());
    EXPECT_EQ(*select.text(0), "abc");
  }
  auto select = prepare(db, sql);
  ASSERT_TRUE(*select.step());
  EXPECT_EQ(*select.optional_text(0), std::nullopt);
}

TEST_F(SqliteTest, AStatementLeftHalfWayHoldsNoReadTransaction) {
  {
    auto select = prepare(db, kAll);
    ASSERT_TRUE(*select.step());
  }
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (4)"));
  // A checkpoint that must reach the start of the log again is refused while any reader still
  // looks at an older snapshot.
  Connection other = open();
  auto checkpoint = prepare(other, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(*checkpoint.step());
  EXPECT_EQ(*checkpoint.integer(0), 0);  // not busy
}

TEST_F(SqliteTest, AKeptStatementFollowsAChangedTable) {
  { auto select = prepare(db, "SELECT * FROM t ORDER BY v"); }
  Connection other = open();
  ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN w INTEGER NOT NULL DEFAULT 7"));
  auto select = prepare(db, "SELECT * FROM t ORDER BY v");
  ASSERT_TRUE(*select.step());
  EXPECT_EQ(*select.integer(1), 7);
}

}  // namespace
