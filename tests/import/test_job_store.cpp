/*
 * Tests the SQLite-backed job store: its schema on a new file, the upgrade of the first release's
 * layout, and the reading and writing of job and file rows. The fixture opens the store with a
 * clock that reads the `now` member, and opens a second raw connection to make changes the store
 * never makes itself, such as triggers, bad values or orphan rows. Reads are strict: unknown job
 * states and values of the wrong SQL storage class fail the whole read. Writes of several rows are
 * all-or-nothing unless a write group is open. File states can be committed, with the call waiting
 * until they are on disk, or queued without waiting. All access to the store goes through a guard
 * that is not reentrant.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/import/job_store.hpp"
#include "core/import/sqlite.hpp"
#include "tests/support/import_fixtures.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait_for.hpp"

#include <sqlite3.h>

namespace {

using tn::import::FileRow;
using tn::import::FileState;
using tn::import::JobRow;
using tn::import::JobState;
using tn::import::JobStore;
using tn::import::StoreError;
using tn::import::sqlite::Connection;
using tn::scan::FileOrigin;

// The store's tables as the first release wrote them, before the two added columns.
constexpr const char* kOldLayout =
    "CREATE TABLE job (client_job_id TEXT PRIMARY KEY, server_job_id TEXT, "
    "root_path TEXT NOT NULL, root_name TEXT NOT NULL, state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, skipped_json TEXT NOT NULL DEFAULT '{}');"
    "CREATE TABLE file (client_job_id TEXT NOT NULL REFERENCES job(client_job_id) ON DELETE "
    "CASCADE, idx INTEGER NOT NULL, rel_path TEXT NOT NULL, size INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, origin_kind TEXT NOT NULL, origin_path TEXT NOT NULL, "
    "origin_inner TEXT, state TEXT NOT NULL, tries INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (client_job_id, idx));"
    "INSERT INTO job VALUES ('old', NULL, '/home/me/old', 'old', 'finished', 5, '{}');"
    "INSERT INTO file VALUES ('old', 0, 'a.pes', 10, 'ab', 'file', '/home/me/old/a.pes', NULL, "
    "'verified', 1);";

// Refers to a job `nobody` that never exists, so it is refused wherever foreign keys are on.
constexpr const char* kFileOfNoJob =
    "INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
    "state) VALUES ('nobody', 0, 'a', 1, 'x', 'file', '/a', 'pending')";

class JobStoreTest : public ::testing::Test {
 protected:
  tn::test::Sandbox box;
  std::filesystem::path file = box.path("imports.sqlite3");
  // The clock lambda reads this member on each call, so a test can change it between inserts to
  // control `created_at`.
  std::int64_t now = 1'700'000'000;

  JobStore open() {
    auto store = tn::import::open_job_store(file, [this] { return now; });
    // A helper returning a value cannot use gtest's ASSERT macros, so an open failure aborts the
    // test by throwing.
    if (!store) throw std::runtime_error(store.error().text());
    return *store;
  }

  // A second connection beside the store's, for what the store itself never writes.
  Connection raw() {
    // CREATE lets a test lay down the old layout before the store has ever opened the file.
    auto connection = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) throw std::runtime_error(connection.error().text());
    return std::move(*connection);
  }

  void exec(const char* sql) {
    // Each call opens its own connection and drops it when done, so it holds no lock or
    // transaction afterwards.
    auto done = raw().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  std::vector<std::string> column_names(Connection& db, const char* table) {
    auto info = db.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    std::vector<std::string> names;
    while (*info->step()) names.push_back(*info->text(0));
    return names;
  }

  std::string schema_text(Connection& db) {
    // Joins the SQL of every schema object into one string, so that two snapshots can be compared
    // for any change.
    auto select = db.prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_TRUE(*select->step());
    return *select->text(0);
  }

  // Stores job `id` with `count` files from the fixture builder.
  void insert(JobStore& store, const std::string& id, std::size_t count, bool keep_root = false) {
    // Two calls with the same count return the same items; the order test relies on this when it
    // compares stored rows against a second call.
    auto items = tn::test::scan_items(count);
    auto done =
        store.lock().insert_scanned_job(id, "/home/me/" + id, id, R"({"byKind":{},"names":{}})", keep_root, items);
    ASSERT_TRUE(done) << done.error().text();
  }

  std::vector<FileState> states(JobStore& store, const std::string& id) {
    std::vector<FileState> result;
    const auto rows = store.lock().load_files(id);
    // Rows come back in index order, so position n holds the state of file n.
    for (const FileRow& row : *rows) result.push_back(row.state);
    return result;
  }
};

TEST_F(JobStoreTest, FreshFileHasBothTablesWithEveryColumn) {
  open();
  auto db = raw();
  EXPECT_EQ(column_names(db, "job"),
            (std::vector<std::string>{"client_job_id", "server_job_id", "root_path", "root_name", "state", "created_at",
                                      "skipped_json", "keep_root", "creation_sent"}));
  EXPECT_EQ(column_names(db, "file"),
            (std::vector<std::string>{"client_job_id", "idx", "rel_path", "size", "sha256", "origin_kind",
                                      "origin_path", "origin_inner", "state", "tries", "fail_reason"}));
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  // WAL mode is recorded in the database file itself, so this separate connection reports it.
  EXPECT_EQ(*mode->text(0), "wal");  // kept in the file
}

TEST_F(JobStoreTest, OldLayoutGetsTheAddedColumnsAndKeepsItsRows) {
  // Written before the store first opens the file, so opening it must upgrade the layout.
  exec(kOldLayout);
  JobStore store = open();
  auto db = store.lock();
  auto job = db.load_job("old");
  // `load_job` returns a result holding an optional row; both the read and the row must be
  // present.
  ASSERT_TRUE(job && *job);
  // Both added columns read as false for rows written before they existed.
  EXPECT_FALSE((*job)->keep_root);
  EXPECT_FALSE((*job)->creation_sent);
  EXPECT_EQ((*job)->state, JobState::finished);
  // The old rows have no failure reasons, since that column is new.
  EXPECT_TRUE(db.load_fail_reasons("old")->empty());
  auto files = db.load_files("old");
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].state, FileState::verified);
  EXPECT_EQ((*files)[0].tries, 1u);
}

TEST_F(JobStoreTest, OpeningACurrentFileChangesNothing) {
  {
    JobStore store = open();
    // Keeps the root, so that the reopened store can show the flag survived.
    insert(store, "j", 3, true);
  }
  auto db = raw();
  const std::string before = schema_text(db);
  JobStore again = open();
  // Opening a file that already has the current layout must not alter any table.
  EXPECT_EQ(schema_text(db), before);
  EXPECT_TRUE((*again.lock().load_job("j"))->keep_root);
  EXPECT_EQ(again.lock().load_files("j")->size(), 3u);
}

TEST_F(JobStoreTest, FileNameInUriFormOpensTheSameFile) {
  {
    // SQLite URI form with a query parameter; it must reach the same file as the plain path.
    auto store = tn::import::open_job_store("file:" + file.string() + "?cache=private");
    ASSERT_TRUE(store) << store.error().text();
    insert(*store, "j", 1);
  }
  EXPECT_EQ(open().lock().load_files("j")->size(), 1u);
}

TEST_F(JobStoreTest, FileThatIsNoDatabaseFailsToOpen) {
  // 4096 bytes of one repeated character carry no SQLite header, so the open fails with
  // SQLITE_NOTADB.
  box.write("imports.sqlite3", std::string(4096, 'x'));
  auto store = tn::import::open_job_store(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(store.error().code, SQLITE_NOTADB);
}

TEST_F(JobStoreTest, FilesBelongToTheirJob) {
  JobStore store = open();
  insert(store, "j", 2);
  auto db = raw();
  // SQLite checks foreign keys per connection and leaves them off by default, so this connection
  // switches them on itself.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON"));
  // A file of a job that does not exist cannot be written...
  auto orphan = db.exec(kFileOfNoJob);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // ...and removing a job takes its files with it.
  ASSERT_TRUE(db.exec("DELETE FROM job WHERE client_job_id = 'j'"));
  EXPECT_TRUE(store.lock().load_files("j")->empty());
}

TEST_F(JobStoreTest, StoreConnectionEnforcesForeignKeys) {
  JobStore store = open();
  insert(store, "j", 1);
  // The store never writes a file row outside a job, so a trigger does it on the store's own
  // connection, where the check must refuse it.
  exec(("CREATE TRIGGER ghost AFTER UPDATE OF state ON job BEGIN " + std::string(kFileOfNoJob) + "; END").c_str());
  auto done = store.lock().set_job_state("j", JobState::importing);
  ASSERT_FALSE(done);
  // The refused insert fails the whole state change, not just the trigger.
  EXPECT_EQ(done.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(JobStoreTest, HundredThousandFilesComeBackInOrder) {
  JobStore store = open();
  constexpr std::size_t kCount = 100'000;
  // With `keep_root` set, to see that flag stored as well.
  insert(store, "big", kCount, true);
  const auto items = tn::test::scan_items(kCount);

  auto db = store.lock();
  auto job = db.load_job("big");
  ASSERT_TRUE(job && *job);
  // A new job starts in review, with no server id and `created_at` from the clock.
  EXPECT_EQ(**job, (JobRow{"big", std::nullopt, "/home/me/big", "big", JobState::review, now,
                           R"({"byKind":{},"names":{}})", true}));
  auto files = db.load_files("big");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), kCount);
  for (std::size_t n = 0; n < kCount; ++n) {
    const FileRow expected{static_cast<std::int64_t>(n),
                           items[n].rel_path,
                           items[n].size,
                           items[n].sha256,
                           items[n].origin,
                           FileState::pending,
                           0};
    // Rows must come back in index order, each matching the item it came from field by field,
    // pending with no tries.
    ASSERT_EQ((*files)[n], expected) << "file " << n;
  }
  // The count is keyed by the stored state word.
  EXPECT_EQ(*db.count_file_states("big"), (std::map<std::string, std::int64_t>{{"pending", kCount}}));
}

TEST_F(JobStoreTest, FailedInsertLeavesNothingOfTheJob) {
  // Each way in which an insert can fail part-way, after some rows were already written.
  struct Case {
    const char* name;
    const char* setup;  // run on a second connection before the insert
  };
  // Repeated index: the raw connection has foreign keys off, so a file row can sit at idx 5 of `j`
  // before job `j` exists. Root layout refused: the trigger aborts any update of `keep_root`,
  // which the insert makes because the root is kept. Job id taken: a `j` row already exists.
  const Case cases[] = {
      {"repeated file index",
       // A file row left without its job (foreign keys are per connection) collides with idx 5.
       "INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
       "state) VALUES ('j', 5, 'left', 1, 'x', 'file', '/left', 'pending')"},
      {"root layout refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF keep_root ON job BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END"},
      {"job id taken",
       "INSERT INTO job (client_job_id, root_path, root_name, state, created_at) "
       "VALUES ('j', '/other', 'other', 'finished', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new database file, with no triggers or rows left from the previous
    // case.
    std::filesystem::remove(file);
    JobStore store = open();
    exec(c.setup);
    // Captured so the comparisons show the failed insert neither added nor changed a row,
    // including those the setup placed.
    const std::optional<JobRow> before = *store.lock().load_job("j");
    const auto files_before = *store.lock().load_files("j");

    auto items = tn::test::scan_items(10);
    auto done = store.lock().insert_scanned_job("j", "/home/me/j", "j", "{}", true, items);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(*store.lock().load_job("j"), before);
    EXPECT_EQ(*store.lock().load_files("j"), files_before);
    // No transaction was left open: another connection can still write.
    exec("CREATE TABLE probe (x)");
  }
}

TEST_F(JobStoreTest, UnknownJobIdsAnswerEmptyOrNoRow) {
  JobStore store = open();
  insert(store, "known", 2);
  auto db = store.lock();
  EXPECT_EQ(*db.load_job("unknown"), std::nullopt);
  EXPECT_TRUE(db.load_files("unknown")->empty());
  EXPECT_TRUE(db.count_file_states("unknown")->empty());
  EXPECT_TRUE(db.load_fail_reasons("unknown")->empty());
  // Writes that match no row succeed and change nothing.
  EXPECT_TRUE(db.set_job_state("unknown", JobState::finished));
  EXPECT_TRUE(db.set_server_job_id("unknown", "s1"));
  EXPECT_TRUE(db.set_file_state("unknown", 0, FileState::failed));
  EXPECT_TRUE(db.set_file_state("known", 99, FileState::failed));
  EXPECT_TRUE(db.requeue_uploading("unknown"));
  EXPECT_TRUE(db.reset_failed_files("unknown"));
  EXPECT_TRUE(db.delete_job("unknown"));
  // `add_try` returns the new count, so with no matching row it reports NoRow instead.
  auto tried = db.add_try("unknown", 0);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, StoreError::Kind::NoRow);
  // Job `known` has only files 0 and 1, so idx 2 has no row.
  EXPECT_EQ(db.add_try("known", 2).error().kind, StoreError::Kind::NoRow);
  // The known job is untouched by all of it.
  EXPECT_EQ((*db.load_job("known"))->state, JobState::review);
  EXPECT_EQ(*db.count_file_states("known"), (std::map<std::string, std::int64_t>{{"pending", 2}}));
}

TEST_F(JobStoreTest, StoredStateWordsReadStrictly) {
  struct Case {
    std::string_view word;
    FileState state;
  };
  const Case cases[] = {
      {"pending", FileState::pending},     {"", FileState::pending},
      {"Pending", FileState::pending},     {"UPLOADED", FileState::pending},
      {"uploading", FileState::uploading}, {"uploaded", FileState::uploaded},
      {"verified", FileState::verified},   {"failed", FileState::failed},
      {"skipped", FileState::skipped},     {"failed ", FileState::pending},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tn::import::parse_file_state(c.word), c.state) << '"' << c.word << '"';
  }
}

TEST_F(JobStoreTest, JobStateWordsReadExactlyAndAnUnknownOneFailsTheRead) {
  for (JobState state :
       {JobState::review, JobState::importing, JobState::paused, JobState::needs_retry, JobState::finished}) {
    // Every job state survives a round trip through its stored word.
    EXPECT_EQ(tn::import::parse_job_state(tn::import::job_state_word(state)), state);
  }
  // Unlike file states, a word that is not exact has no fallback and yields nullopt.
  for (std::string_view word : {"", "Review", "FINISHED", "needs-retry", "paused "}) {
    EXPECT_EQ(tn::import::parse_job_state(word), std::nullopt) << '"' << word << '"';
  }

  JobStore store = open();
  insert(store, "j", 1);
  // Written behind the store's back, since the store itself only writes exact words.
  exec("UPDATE job SET state = 'Paused' WHERE client_job_id = 'j'");
  auto job = store.lock().load_job("j");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind, StoreError::Kind::UnknownWord);
  EXPECT_EQ(job.error().message, "Paused");
  // Column numbers count from 0: client_job_id 0, server_job_id 1, root_path 2, root_name 3, so
  // state is column 4.
  EXPECT_EQ(job.error().text(), R"(job store: column 4 holds the unknown word "Paused")");
  // One bad row fails the whole listing; it is not skipped.
  auto jobs = store.lock().list_jobs();
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().kind, StoreError::Kind::UnknownWord);
}

TEST_F(JobStoreTest, OriginKindOtherThanZipReadsAsFileOnDisk) {
  JobStore store = open();
  insert(store, "j", 4);
  // Only the exact word `zip` makes a zip origin. `ZIP` and `folder` read as files on disk and
  // drop their inner path, and a NULL inner path under `zip` reads as an empty one.
  exec(
      "UPDATE file SET origin_kind = 'ZIP', origin_inner = 'in/a.pes' WHERE idx = 0;"
      "UPDATE file SET origin_kind = 'folder', origin_inner = 'in/b.pes' WHERE idx = 1;"
      "UPDATE file SET origin_kind = 'zip', origin_inner = NULL WHERE idx = 2;"
      "UPDATE file SET origin_kind = 'zip', origin_inner = 'in/d.pes' WHERE idx = 3;");
  const auto items = tn::test::scan_items(4);
  // Each item's path was stored as `origin_path`, whichever kind its origin was.
  auto origin_path = [&](std::size_t n) {
    const auto& origin = items[n].origin.value;
    if (auto* zip = std::get_if<FileOrigin::Zip>(&origin)) return zip->zip_path;
    return std::get<FileOrigin::File>(origin).path;
  };
  auto files = *store.lock().load_files("j");
  EXPECT_EQ(files[0].origin, FileOrigin::file(origin_path(0)));
  EXPECT_EQ(files[1].origin, FileOrigin::file(origin_path(1)));
  EXPECT_EQ(files[2].origin, FileOrigin::zip(origin_path(2), ""));
  EXPECT_EQ(files[3].origin, FileOrigin::zip(origin_path(3), "in/d.pes"));
}

TEST_F(JobStoreTest, ValueOfTheWrongStorageClassFailsTheWholeRead) {
  JobStore store = open();
  insert(store, "j", 3);
  exec(
      "UPDATE file SET size = 'twelve' WHERE idx = 2;"
      "UPDATE job SET created_at = 1.5 WHERE client_job_id = 'j'");
  auto files = store.lock().load_files("j");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind, StoreError::Kind::WrongType);
  EXPECT_EQ(files.error().message, "size");
  // `list_jobs` reads `created_at` too, so the REAL value set above fails it.
  auto jobs = store.lock().list_jobs();
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().message, "created_at");
}

TEST_F(JobStoreTest, SetFileStatesTouchesOnlyRowsThatChange) {
  JobStore store = open();
  insert(store, "j", 4);
  exec(
      "CREATE TABLE touched (idx INTEGER);"
      "CREATE TRIGGER count_touch AFTER UPDATE ON file BEGIN "
      "INSERT INTO touched VALUES (NEW.idx); END");
  // File 1 is already pending and file 2 is not listed, so only files 0 and 3 need an update.
  const std::pair<std::int64_t, FileState> wanted[] = {
      {0, FileState::verified}, {1, FileState::pending}, {3, FileState::failed}};
  ASSERT_TRUE(store.lock().set_file_states("j", wanted));
  EXPECT_EQ(states(store, "j"),
            (std::vector<FileState>{FileState::verified, FileState::pending, FileState::pending, FileState::failed}));
  auto db = raw();
  // The inner ORDER BY fixes the order in which group_concat joins the indexes.
  auto touched = db.prepare("SELECT group_concat(idx) FROM (SELECT idx FROM touched ORDER BY idx)");
  ASSERT_TRUE(*touched->step());
  EXPECT_EQ(*touched->text(0), "0,3");
}

TEST_F(JobStoreTest, BatchWritesChangeAllOrNothing) {
  JobStore store = open();
  insert(store, "j", 4);
  // Aborts any update of file 2, partway through each batch below.
  exec(
      "CREATE TRIGGER refuse_two BEFORE UPDATE ON file WHEN NEW.idx = 2 BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  const std::pair<std::int64_t, FileState> states_in[] = {
      {0, FileState::verified}, {1, FileState::failed}, {2, FileState::failed}};
  const std::pair<std::int64_t, std::string> reasons_in[] = {
      {1, "local_missing"}, {2, "server_rejected"}, {3, "local_changed"}};
  // File 2 is in the batch, so the changes to 0 and 1 are rolled back with it.
  EXPECT_FALSE(store.lock().set_file_states("j", states_in));
  // File 2 is in this batch too, so none of the reasons is kept.
  EXPECT_FALSE(store.lock().set_fail_reasons("j", reasons_in));
  EXPECT_EQ(*store.lock().count_file_states("j"), (std::map<std::string, std::int64_t>{{"pending", 4}}));
  EXPECT_TRUE(store.lock().load_fail_reasons("j")->empty());
  // An empty list is an empty transaction.
  EXPECT_TRUE(store.lock().set_file_states("j", {}));
}

TEST_F(JobStoreTest, TriesAndFailureCodesFollowTheRun) {
  JobStore store = open();
  insert(store, "j", 4);
  auto db = store.lock();
  // Four tries set from outside; `add_try` adds one and returns the new count, 5 and then 6.
  exec("UPDATE file SET tries = 4 WHERE idx = 1");
  EXPECT_EQ(*db.add_try("j", 1), 5u);
  EXPECT_EQ(*db.add_try("j", 1), 6u);
  EXPECT_EQ(db.load_files("j")->at(1).tries, 6u);

  // File 2 gets a reason while it is still pending.
  const std::pair<std::int64_t, std::string> reasons[] = {{1, "local_missing"}, {2, "too_big"}};
  ASSERT_TRUE(db.set_fail_reasons("j", reasons));
  ASSERT_TRUE(db.set_file_state("j", 0, FileState::uploading));
  ASSERT_TRUE(db.set_file_state("j", 1, FileState::failed));
  ASSERT_TRUE(db.set_file_state("j", 3, FileState::verified));
  EXPECT_EQ(*db.load_fail_reasons("j"),
            (std::unordered_map<std::int64_t, std::string>{{1, "local_missing"}, {2, "too_big"}}));

  // The uploading file 0 goes back to pending.
  ASSERT_TRUE(db.requeue_uploading("j"));
  // The failed file 1 goes back to pending, its tries drop to 0 and its reason is cleared; the
  // verified file 3 is untouched.
  ASSERT_TRUE(db.reset_failed_files("j"));
  auto files = *db.load_files("j");
  EXPECT_EQ(files[0].state, FileState::pending);
  EXPECT_EQ(files[1].state, FileState::pending);
  EXPECT_EQ(files[1].tries, 0u);
  EXPECT_EQ(files[3].state, FileState::verified);
  // Only the failed file loses its code; idx 2 never failed, so its code stays.
  EXPECT_EQ(*db.load_fail_reasons("j"), (std::unordered_map<std::int64_t, std::string>{{2, "too_big"}}));
}

TEST_F(JobStoreTest, AWriteGroupKeepsWhatWentThroughBeforeAFailedWrite) {
  JobStore store = open();
  insert(store, "j", 3);
  {
    auto db = store.lock();
    // Within a write group, the writes share one transaction, which commits at `end_write_group`.
    ASSERT_TRUE(db.begin_write_group());
    ASSERT_TRUE(db.set_file_state("j", 0, FileState::verified));
    // The failing write inside the group does not undo the state change before it.
    EXPECT_EQ(db.add_try("j", 99).error().kind, StoreError::Kind::NoRow);
    ASSERT_TRUE(db.end_write_group());
  }
  // Seen by another connection, so committed; and the store's own connection is out of the
  // group again: a write that opens a transaction of its own goes through.
  Connection other = raw();
  auto state = other.prepare("SELECT state FROM file WHERE idx = 0");
  ASSERT_TRUE(state && *state->step());
  EXPECT_EQ(*state->text(0), "verified");
  const std::pair<std::int64_t, FileState> states[] = {{1, FileState::failed}};
  ASSERT_TRUE(store.lock().set_file_states("j", states));
  EXPECT_EQ(store.lock().load_files("j")->at(1).state, FileState::failed);
}

TEST_F(JobStoreTest, CountsUseTheStoredWordAsIs) {
  JobStore store = open();
  insert(store, "j", 4);
  exec(
      "UPDATE file SET state = 'uploaded' WHERE idx = 1;"
      "UPDATE file SET state = 'PENDING' WHERE idx = 2");
  // Counts group by the raw stored word, so `PENDING` stays apart from `pending` even though
  // parsing would read both as pending.
  EXPECT_EQ(*store.lock().count_file_states("j"),
            (std::map<std::string, std::int64_t>{{"PENDING", 1}, {"pending", 2}, {"uploaded", 1}}));
}

TEST_F(JobStoreTest, JobsListNewestFirstAndKeepTheirFields) {
  JobStore store = open();
  EXPECT_TRUE(store.lock().list_jobs()->empty());
  // The clock is read at insert time, so the two jobs get `created_at` 100 and 200.
  now = 100;
  insert(store, "older", 0);
  now = 200;
  insert(store, "newer", 1, true);
  auto db = store.lock();
  ASSERT_TRUE(db.set_server_job_id("older", "srv-1"));
  ASSERT_TRUE(db.set_job_state("older", JobState::needs_retry));
  auto jobs = *db.list_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Newest first: the job created at 200 comes before the one created at 100.
  EXPECT_EQ(jobs[0].client_job_id, "newer");
  EXPECT_EQ(jobs[0].created_at, 200);
  EXPECT_TRUE(jobs[0].keep_root);
  EXPECT_EQ(jobs[1].server_job_id, "srv-1");
  EXPECT_EQ(jobs[1].state, JobState::needs_retry);
  EXPECT_FALSE(jobs[1].keep_root);
}

TEST_F(JobStoreTest, ClockBefore1970StoresZero) {
  // A clock reading before 1970 is stored as 0.
  now = -5;
  JobStore store = open();
  insert(store, "j", 0);
  EXPECT_EQ((*store.lock().load_job("j"))->created_at, 0);
}

TEST_F(JobStoreTest, DeleteRemovesFilesAndJobTogether) {
  JobStore store = open();
  insert(store, "gone", 3);
  insert(store, "kept", 2);
  // When the job row cannot go, its files stay too.
  exec(
      "CREATE TRIGGER keep_job BEFORE DELETE ON job WHEN OLD.client_job_id = 'kept' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  auto db = store.lock();
  EXPECT_FALSE(db.delete_job("kept"));
  EXPECT_EQ(db.load_files("kept")->size(), 2u);
  ASSERT_TRUE(db.delete_job("gone"));
  EXPECT_EQ(*db.load_job("gone"), std::nullopt);
  EXPECT_TRUE(db.load_files("gone")->empty());
}

TEST_F(JobStoreTest, JobsThatNeverReachedTheServerGoWithTheirFiles) {
  JobStore store = open();
  insert(store, "never", 3);
  insert(store, "sent", 2);
  insert(store, "created", 1);
  insert(store, "both", 1);
  auto db = store.lock();
  ASSERT_TRUE(db.mark_creation_sent("sent"));
  ASSERT_TRUE(db.set_server_job_id("created", "s-1"));
  ASSERT_TRUE(db.mark_creation_sent("both"));
  ASSERT_TRUE(db.set_server_job_id("both", "s-2"));
  EXPECT_TRUE((*db.load_job("sent"))->creation_sent);
  EXPECT_FALSE((*db.load_job("created"))->creation_sent);
  // Removes only jobs with neither `creation_sent` nor a server job id, here `never` and its
  // files.
  ASSERT_TRUE(db.delete_jobs_never_sent());
  EXPECT_EQ(*db.load_job("never"), std::nullopt);
  EXPECT_TRUE(db.load_files("never")->empty());
  const auto jobs = db.list_jobs();
  ASSERT_TRUE(jobs);
  std::vector<std::string> kept;
  for (const auto& job : *jobs) kept.push_back(job.client_job_id);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"both", "created", "sent"}));
  EXPECT_EQ(db.load_files("sent")->size(), 2u);
}

TEST_F(JobStoreTest, GuardKeepsOtherCallersOutUntilReleased) {
  JobStore store = open();
  insert(store, "j", 1);
  std::atomic<bool> entered = false;
  std::atomic<pid_t> other_id = 0;
  std::thread other;
  {
    auto db = store.lock();
    other = std::thread([&] {
      // Linux thread id, which the futex check below needs in order to inspect this thread.
      other_id = gettid();
      // Blocks here while the test body still holds its guard.
      auto mine = store.lock();
      entered = true;
      // By the time this guard is granted, the test body has already set `importing` and released
      // the store.
      EXPECT_EQ((*mine.load_job("j"))->state, JobState::importing);
    });
    // Nothing is queued for the store's writer, so after noting its id the other caller can only
    // sleep on the store's lock: once it sleeps there, it is waiting for ours.
    EXPECT_TRUE(tn::test::eventually([&] { return other_id != 0 && tn::test::asleep_on_futex(other_id); }));
    // Still outside, because the guard above has not been released.
    EXPECT_FALSE(entered);
    ASSERT_TRUE(db.set_job_state("j", JobState::importing));
  }
  other.join();
  EXPECT_TRUE(entered);
}

TEST_F(JobStoreTest, CommittedFileStatesAreOnDiskWhenTheCallReturns) {
  JobStore store = open();
  insert(store, "j", 8);
  std::vector<std::thread> writers;
  {
    // Held, so that the writers queue up behind one another and share commits.
    auto db = store.lock();
    for (std::int64_t idx = 0; idx < 8; ++idx) {
      writers.emplace_back([&, idx] {
        // `commit_file_state` returns only once the change is committed, so the fresh connection
        // below must see it.
        ASSERT_TRUE(store.commit_file_state("j", idx, idx % 2 == 0 ? FileState::uploaded : FileState::failed));
        // Another connection sees it, so it is committed, not only written.
        auto other = raw();
        sqlite3_busy_timeout(other.handle(), 5000);  // the others may be writing meanwhile
        // `idx` is bound as a parameter, so each writer reads back only its own row.
        auto select = other.prepare("SELECT state FROM file WHERE client_job_id = 'j' AND idx = ?1");
        ASSERT_TRUE(select) << select.error().text();
        ASSERT_TRUE(select->bind(1, idx));
        ASSERT_TRUE(*select->step());
        EXPECT_EQ(*select->text(0), idx % 2 == 0 ? "uploaded" : "failed");
      });
    }
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(states(store, "j"),
            (std::vector<FileState>{FileState::uploaded, FileState::failed, FileState::uploaded, FileState::failed,
                                    FileState::uploaded, FileState::failed, FileState::uploaded, FileState::failed}));
  auto db = store.lock();
  // Calling it while this thread holds the guard throws instead of waiting on the thread's own
  // lock.
  EXPECT_THROW((void)store.commit_file_state("j", 0, FileState::pending), std::logic_error);
}

TEST_F(JobStoreTest, QueuedFileStatesAreInBeforeTheNextGuard) {
  JobStore store = open();
  insert(store, "j", 16);
  // Some changes queue while others are being committed, some are written by their own caller.
  std::vector<std::thread> writers;
  for (std::int64_t idx = 0; idx < 8; ++idx) {
    writers.emplace_back([&, idx] {
      // `queue_file_state` returns without waiting for the write.
      store.queue_file_state("j", idx, FileState::uploading);
      ASSERT_TRUE(store.commit_file_state("j", idx + 8, FileState::uploaded));
      // Queued after its own commit, so files 8 to 15 must end as verified, not uploaded.
      store.queue_file_state("j", idx + 8, FileState::verified);
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<FileState> expected(8, FileState::uploading);
  expected.resize(16, FileState::verified);
  // `states` takes a guard, and every queued change is written before that guard is granted: files
  // 0 to 7 read as uploading and 8 to 15 as verified.
  EXPECT_EQ(states(store, "j"), expected);
}

// Seen from a second connection, as another process would see the file.
std::int64_t count_in_file(Connection& db, const char* state) {
  auto select =
      db.prepare(std::string("SELECT count(*) FROM file WHERE client_job_id = 'j' AND state = '") + state + "'");
  EXPECT_TRUE(*select->step());
  return *select->integer(0);
}

TEST_F(JobStoreTest, QueuedFileStatesGatherIntoACommitOfTheirOwn) {
  JobStore store = open();
  insert(store, "j", 40);
  // Thirty-two changes queued, with no guard taken and no caller waiting afterwards.
  for (std::int64_t idx = 0; idx < 32; ++idx) store.queue_file_state("j", idx, FileState::uploading);
  // Nobody waits for them, yet enough of them are committed without a guard or a waiting caller.
  auto other = raw();
  sqlite3_busy_timeout(other.handle(), 5000);
  // Polls the second connection until the store has committed all of them.
  EXPECT_TRUE(tn::test::eventually([&] { return count_in_file(other, "uploading") == 32; }));
}

TEST_F(JobStoreTest, QueuedFileStatesAreInWhenTheStoreCloses) {
  {
    JobStore store = open();
    insert(store, "j", 4);
    // Three changes are still queued when the store is destroyed at the end of this block.
    for (std::int64_t idx = 0; idx < 3; ++idx) store.queue_file_state("j", idx, FileState::uploaded);
  }
  auto other = raw();
  // Closing the store wrote all three of them.
  EXPECT_EQ(count_in_file(other, "uploaded"), 3);
}

TEST_F(JobStoreTest, LockingTwiceOnOneThreadFailsInsteadOfHanging) {
  JobStore store = open();
  {
    auto db = store.lock();
    // A second lock on the same thread throws instead of deadlocking.
    EXPECT_THROW(store.lock(), std::logic_error);
    // The moved-to guard still holds the lock, so the thread still may not lock again.
    auto moved = std::move(db);
    EXPECT_THROW(store.lock(), std::logic_error);
  }
  // Once the moved guard is destroyed, the store can be locked again.
  EXPECT_TRUE(store.lock().list_jobs());
}

}  // namespace
