#include "core/import/job_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/import/sqlite.hpp"
#include "core/import/wal_checkpointer.hpp"
#include "core/runtime/thread.hpp"
#include "core/runtime/try.hpp"

namespace tn::import {

// How many changes that nobody waits for make a commit of their own.
constexpr std::size_t kUnwaitedCommit = 32;

// A caller of commit_file_state, waiting on its stack until its change is committed.
struct JobStore::GroupWaiter {
  std::optional<StoreResult<void>> result;
  bool done = false;
};

// One change queued for the next shared commit; no waiter for queue_file_state. A negative idx
// writes nothing: lock() waits with it for the changes queued before.
struct JobStore::QueuedFileState {
  std::string client_job_id;
  std::int64_t idx;
  FileState state;
  GroupWaiter* waiter;
};

struct JobStore::Shared {
  std::mutex mutex;
  std::atomic<std::thread::id> holder;  // the thread whose guard holds `mutex`, if any
  // The file state changes waiting for the writer's next commit, and the writer, started with
  // the first of them.
  std::mutex group_mutex;
  std::condition_variable group_wake;  // the writer's: a commit due, or the store closing
  std::condition_variable group_done;  // the callers': a commit done
  std::vector<JobStore::QueuedFileState> group_queue;
  std::size_t group_waiters = 0;  // queued changes whose callers wait for the commit
  bool group_closing = false;
  runtime::Thread group_writer;
  // Changes of queue_file_state not yet committed: a guard is handed out only after them, so
  // that what its holder writes never comes before a change queued earlier.
  std::atomic<std::size_t> unwaited{0};
  // Before the connection, so that it ends after it: the connection's hook points at it.
  std::unique_ptr<WalCheckpointer> checkpointer;
  sqlite::Connection connection;
  SecondsClock clock;

  // The writer commits what is still queued before the connection closes.
  ~Shared() {
    {
      std::lock_guard group(group_mutex);
      group_closing = true;
    }
    group_wake.notify_one();
    if (group_writer.joinable()) group_writer.join();
  }
};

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

constexpr std::string_view kJobColumns =
    "SELECT client_job_id, server_job_id, root_path, root_name, state, created_at, skipped_json, "
    "keep_root, creation_sent FROM job";

StoreResult<void> migrate(sqlite::Connection& connection, const Migration& migration) {
  auto probe = TN_TRY(connection.prepare(migration.probe));
  if (TN_TRY(probe.step())) return {};
  return connection.exec(migration.change);
}

// Prepares a statement and binds the job id and then `rest` as its parameters, in order.
template <class... Rest>
StoreResult<sqlite::Statement> prepare_for_job(sqlite::Connection& connection, std::string_view sql,
                                               std::string_view client_job_id, const Rest&... rest) {
  auto statement = TN_TRY(connection.prepare(sql));
  TN_TRY(statement.bind(1, client_job_id));
  int index = 2;
  StoreResult<void> bound;
  ((bound = bound ? statement.bind(index++, rest) : bound), ...);
  TN_TRY(bound);
  return statement;
}

template <class... Rest>
StoreResult<void> run_for_job(sqlite::Connection& connection, std::string_view sql, std::string_view client_job_id,
                              const Rest&... rest) {
  return TN_TRY(prepare_for_job(connection, sql, client_job_id, rest...)).run();
}

StoreResult<JobRow> read_job(const sqlite::Statement& row) {
  JobRow job;
  job.client_job_id = TN_TRY(row.text(0));
  job.server_job_id = TN_TRY(row.optional_text(1));
  job.root_path = TN_TRY(row.text(2));
  job.root_name = TN_TRY(row.text(3));
  const std::string state = TN_TRY(row.text(4));
  const auto known = parse_job_state(state);
  if (!known) return std::unexpected(StoreError{StoreError::Kind::UnknownWord, 0, state, 4});
  job.state = *known;
  job.created_at = TN_TRY(row.integer(5));
  job.skipped_json = TN_TRY(row.text(6));
  job.keep_root = TN_TRY(row.integer(7)) != 0;
  job.creation_sent = TN_TRY(row.integer(8)) != 0;
  return job;
}

// Columns: idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, state, tries.
StoreResult<FileRow> read_file(const sqlite::Statement& row) {
  FileRow file;
  const std::string kind = TN_TRY(row.text(4));
  std::string origin_path = TN_TRY(row.text(5));
  std::optional<std::string> inner = TN_TRY(row.optional_text(6));
  // Only the exact word "zip" means a ZIP entry; anything else is read as a file on disk.
  file.origin = kind == "zip" ? scan::FileOrigin::zip(std::move(origin_path), inner.value_or(""))
                              : scan::FileOrigin::file(std::move(origin_path));
  file.idx = TN_TRY(row.integer(0));
  file.rel_path = TN_TRY(row.text(1));
  file.size = static_cast<std::uint64_t>(TN_TRY(row.integer(2)));
  file.sha256 = TN_TRY(row.text(3));
  file.state = parse_file_state(TN_TRY(row.text(7)));
  file.tries = static_cast<std::uint32_t>(TN_TRY(row.integer(8)));
  return file;
}

// Reads every row of a prepared statement; the first row that fails fails the whole list.
template <class Row, class Reader>
StoreResult<std::vector<Row>> read_all(sqlite::Statement& statement, Reader read) {
  std::vector<Row> rows;
  while (TN_TRY(statement.step())) rows.push_back(TN_TRY(read(statement)));
  return rows;
}

// One statement run once per entry inside one transaction; all entries change or none.
template <class Entry, class Bind>
StoreResult<void> run_per_entry(sqlite::Connection& connection, std::string_view sql, std::span<const Entry> entries,
                                Bind bind) {
  auto transaction = TN_TRY(sqlite::Transaction::begin(connection));
  auto statement = TN_TRY(connection.prepare(sql));
  for (const Entry& entry : entries) {
    TN_TRY(bind(statement, entry));
    TN_TRY(statement.run());
    statement.reset();
  }
  return transaction.commit();
}

}  // namespace

std::string StoreError::text() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("job store error {}: {}", code, message);
    case Kind::NoRow: return "job store: no such row";
    case Kind::NoColumn: return fmt::format("job store: no column {}", column);
    case Kind::WrongType: return fmt::format("job store: column {} holds a value of the wrong type", message);
    case Kind::UnknownWord: return fmt::format("job store: column {} holds the unknown word \"{}\"", column, message);
  }
  return "job store error";
}

std::string_view file_state_word(FileState state) {
  switch (state) {
    case FileState::pending: return "pending";
    case FileState::uploading: return "uploading";
    case FileState::uploaded: return "uploaded";
    case FileState::verified: return "verified";
    case FileState::failed: return "failed";
    case FileState::skipped: return "skipped";
  }
  return "pending";
}

FileState parse_file_state(std::string_view word) {
  for (FileState state :
       {FileState::uploading, FileState::uploaded, FileState::verified, FileState::failed, FileState::skipped}) {
    if (word == file_state_word(state)) return state;
  }
  return FileState::pending;
}

std::string_view job_state_word(JobState state) {
  switch (state) {
    case JobState::review: return "review";
    case JobState::importing: return "importing";
    case JobState::paused: return "paused";
    case JobState::needs_retry: return "needs_retry";
    case JobState::finished: return "finished";
  }
  return "review";
}

std::optional<JobState> parse_job_state(std::string_view word) {
  for (JobState state :
       {JobState::review, JobState::importing, JobState::paused, JobState::needs_retry, JobState::finished}) {
    if (word == job_state_word(state)) return state;
  }
  return std::nullopt;
}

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

LockedJobStore JobStore::lock() const {
  // Taking the lock again on the thread that holds it would hang that thread for good.
  if (shared_->holder.load() == std::this_thread::get_id()) {
    throw std::logic_error("the job store is already locked by this thread");
  }
  // Changes queued before this call are committed first.
  if (shared_->unwaited.load() != 0) commit_queued();
  return lock_now();
}

void JobStore::commit_queued() const {
  if (shared_->unwaited.load() == 0) return;
  // An empty change that waits: it is written after them.
  (void)commit_file_state({}, -1, FileState::pending);
}

LockedJobStore JobStore::lock_now() const {
  std::unique_lock lock(shared_->mutex);
  shared_->holder.store(std::this_thread::get_id());
  return LockedJobStore(shared_, std::move(lock));
}

StoreResult<void> JobStore::commit_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const {
  GroupWaiter mine;
  write_grouped(QueuedFileState{std::string(client_job_id), idx, state, &mine});
  return std::move(*mine.result);
}

void JobStore::queue_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const {
  write_grouped(QueuedFileState{std::string(client_job_id), idx, state, nullptr});
}

void JobStore::write_grouped(QueuedFileState change) const {
  // A caller holding the guard would wait for a writer that waits for its guard.
  if (shared_->holder.load() == std::this_thread::get_id()) {
    throw std::logic_error("the job store is already locked by this thread");
  }
  Shared& shared = *shared_;
  GroupWaiter* waiter = change.waiter;
  std::unique_lock group(shared.group_mutex);
  if (!shared.group_writer.joinable()) {
    shared.group_writer = runtime::Thread("tn-store-write", [&shared] { write_queued(shared); });
  }
  if (waiter == nullptr) shared.unwaited.fetch_add(1);
  if (waiter != nullptr) ++shared.group_waiters;
  shared.group_queue.push_back(std::move(change));
  // Changes nobody waits for gather until a caller waits or enough are queued: the writer woken
  // for each of them made a commit of two or three changes, and a commit costs far more.
  if (waiter != nullptr || shared.group_queue.size() >= kUnwaitedCommit) shared.group_wake.notify_one();
  if (waiter != nullptr) shared.group_done.wait(group, [waiter] { return waiter->done; });
}

void JobStore::write_queued(Shared& shared) {
  // The guard's shared pointer does not own the store: this thread ends before the store does.
  const std::shared_ptr<Shared> store(std::shared_ptr<Shared>(), &shared);
  std::unique_lock group(shared.group_mutex);
  for (;;) {
    shared.group_wake.wait(group, [&] {
      return shared.group_waiters != 0 || shared.group_queue.size() >= kUnwaitedCommit || shared.group_closing;
    });
    if (shared.group_queue.empty()) return;
    // Everything queued since the last commit goes in one.
    std::vector<QueuedFileState> batch = std::exchange(shared.group_queue, {});
    shared.group_waiters = 0;
    group.unlock();
    write_batch(LockedJobStore(store, std::unique_lock(shared.mutex)), batch);
    group.lock();
    std::size_t unwaited = 0;
    for (const QueuedFileState& queued : batch) {
      if (queued.waiter == nullptr) ++unwaited;
      if (queued.waiter != nullptr) queued.waiter->done = true;
    }
    shared.unwaited.fetch_sub(unwaited);
    shared.group_done.notify_all();
  }
}

void JobStore::write_batch(LockedJobStore db, std::span<QueuedFileState> batch) {
  db.shared_->holder.store(std::this_thread::get_id());
  try {
    const bool grouped = batch.size() > 1 && db.begin_write_group().has_value();
    for (QueuedFileState& queued : batch) {
      auto written =
          queued.idx < 0 ? StoreResult<void>{} : db.set_file_state(queued.client_job_id, queued.idx, queued.state);
      if (queued.waiter) queued.waiter->result = std::move(written);
    }
    if (!grouped) return;
    // A failed commit takes the writes that went through with it.
    if (auto ended = db.end_write_group(); !ended) {
      for (QueuedFileState& queued : batch) {
        if (queued.waiter && *queued.waiter->result) queued.waiter->result = std::unexpected(ended.error());
      }
    }
  } catch (const std::exception& e) {
    // Only the callers that wait can be told; the others' changes are lost like a failed write.
    for (QueuedFileState& queued : batch) {
      if (queued.waiter) queued.waiter->result = std::unexpected(StoreError{StoreError::Kind::Sqlite, 0, e.what(), -1});
    }
  }
}

LockedJobStore::LockedJobStore(std::shared_ptr<JobStore::Shared> shared, std::unique_lock<std::mutex> lock)
    : shared_(std::move(shared)), lock_(std::move(lock)) {}
LockedJobStore::LockedJobStore(LockedJobStore&&) noexcept = default;

LockedJobStore& LockedJobStore::operator=(LockedJobStore&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

LockedJobStore::~LockedJobStore() { release(); }

void LockedJobStore::release() {
  if (lock_.owns_lock()) {
    shared_->holder.store(std::thread::id());
    lock_.unlock();
  }
}

StoreResult<void> LockedJobStore::insert_scanned_job(std::string_view client_job_id, std::string_view root_path,
                                                     std::string_view root_name, std::string_view skipped_json,
                                                     bool keep_root, std::span<const scan::ScanItem> items) {
  sqlite::Connection& db = shared_->connection;
  const std::int64_t created_at = std::max<std::int64_t>(shared_->clock(), 0);
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));

  TN_TRY(run_for_job(db,
                     "INSERT INTO job (client_job_id, root_path, root_name, state, created_at, "
                     "skipped_json) VALUES (?1, ?2, ?3, 'review', ?4, ?5)",
                     client_job_id, root_path, root_name, created_at, skipped_json));

  auto insert =
      TN_TRY(db.prepare("INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
                        "origin_inner, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')"));
  TN_TRY(insert.bind(1, client_job_id));
  std::int64_t idx = 0;
  for (const scan::ScanItem& item : items) {
    TN_TRY(insert.bind(2, idx++));
    TN_TRY(insert.bind(3, std::string_view(item.rel_path)));
    TN_TRY(insert.bind(4, static_cast<std::int64_t>(item.size)));
    TN_TRY(insert.bind(5, std::string_view(item.sha256)));
    if (const auto* zip = std::get_if<scan::FileOrigin::Zip>(&item.origin.value)) {
      TN_TRY(insert.bind(6, std::string_view("zip")));
      TN_TRY(insert.bind(7, std::string_view(zip->zip_path)));
      TN_TRY(insert.bind(8, std::string_view(zip->inner)));
    } else {
      TN_TRY(insert.bind(6, std::string_view("file")));
      const auto& on_disk = std::get<scan::FileOrigin::File>(item.origin.value);
      TN_TRY(insert.bind(7, std::string_view(on_disk.path)));
      TN_TRY(insert.bind_null(8));
    }
    TN_TRY(insert.run());
    insert.reset();
  }

  // Inside the transaction, so a failure never leaves a stored job with the wrong root layout.
  TN_TRY(run_for_job(db, "UPDATE job SET keep_root = ?2 WHERE client_job_id = ?1", client_job_id,
                     std::int64_t{keep_root ? 1 : 0}));
  return transaction.commit();
}

StoreResult<void> LockedJobStore::delete_job(std::string_view client_job_id) {
  sqlite::Connection& db = shared_->connection;
  // One transaction, so a job row is never left without its files.
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));
  TN_TRY(run_for_job(db, "DELETE FROM file WHERE client_job_id = ?1", client_job_id));
  TN_TRY(run_for_job(db, "DELETE FROM job WHERE client_job_id = ?1", client_job_id));
  return transaction.commit();
}

StoreResult<void> LockedJobStore::delete_jobs_never_sent() {
  sqlite::Connection& db = shared_->connection;
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));
  TN_TRY(
      db.exec("DELETE FROM file WHERE client_job_id IN "
              "(SELECT client_job_id FROM job WHERE server_job_id IS NULL AND creation_sent = 0);"));
  TN_TRY(db.exec("DELETE FROM job WHERE server_job_id IS NULL AND creation_sent = 0;"));
  return transaction.commit();
}

StoreResult<void> LockedJobStore::mark_creation_sent(std::string_view client_job_id) {
  return run_for_job(shared_->connection, "UPDATE job SET creation_sent = 1 WHERE client_job_id = ?1", client_job_id);
}

StoreResult<void> LockedJobStore::set_server_job_id(std::string_view client_job_id, std::string_view server_job_id) {
  return run_for_job(shared_->connection, "UPDATE job SET server_job_id = ?2 WHERE client_job_id = ?1", client_job_id,
                     server_job_id);
}

StoreResult<void> LockedJobStore::set_job_state(std::string_view client_job_id, JobState state) {
  return run_for_job(shared_->connection, "UPDATE job SET state = ?2 WHERE client_job_id = ?1", client_job_id,
                     job_state_word(state));
}

StoreResult<void> LockedJobStore::requeue_uploading(std::string_view client_job_id) {
  return run_for_job(shared_->connection,
                     "UPDATE file SET state = 'pending' WHERE client_job_id = ?1 AND state = 'uploading'",
                     client_job_id);
}

StoreResult<void> LockedJobStore::reset_failed_files(std::string_view client_job_id) {
  return run_for_job(shared_->connection,
                     "UPDATE file SET state = 'pending', tries = 0, fail_reason = NULL WHERE "
                     "client_job_id = ?1 AND state = 'failed'",
                     client_job_id);
}

StoreResult<void> LockedJobStore::set_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) {
  return run_for_job(shared_->connection, "UPDATE file SET state = ?3 WHERE client_job_id = ?1 AND idx = ?2",
                     client_job_id, idx, file_state_word(state));
}

StoreResult<void> LockedJobStore::set_file_states(std::string_view client_job_id,
                                                  std::span<const std::pair<std::int64_t, FileState>> states) {
  return run_per_entry(
      shared_->connection, "UPDATE file SET state = ?3 WHERE client_job_id = ?1 AND idx = ?2 AND state != ?3", states,
      [&](sqlite::Statement& update, const std::pair<std::int64_t, FileState>& entry) -> StoreResult<void> {
        TN_TRY(update.bind(1, client_job_id));
        TN_TRY(update.bind(2, entry.first));
        return update.bind(3, file_state_word(entry.second));
      });
}

StoreResult<std::uint32_t> LockedJobStore::add_try(std::string_view client_job_id, std::int64_t idx) {
  sqlite::Connection& db = shared_->connection;
  TN_TRY(
      run_for_job(db, "UPDATE file SET tries = tries + 1 WHERE client_job_id = ?1 AND idx = ?2", client_job_id, idx));
  auto select =
      TN_TRY(prepare_for_job(db, "SELECT tries FROM file WHERE client_job_id = ?1 AND idx = ?2", client_job_id, idx));
  if (!TN_TRY(select.step())) {
    return std::unexpected(StoreError{StoreError::Kind::NoRow, 0, {}, -1});
  }
  return static_cast<std::uint32_t>(TN_TRY(select.integer(0)));
}

StoreResult<void> LockedJobStore::begin_write_group() { return shared_->connection.exec("BEGIN DEFERRED"); }

StoreResult<void> LockedJobStore::end_write_group() {
  sqlite::Connection& db = shared_->connection;
  // SQLite ends a transaction by itself after some failures (a full disk, an I/O error).
  if (sqlite3_get_autocommit(db.handle()) != 0) return {};
  auto committed = db.exec("COMMIT");
  if (!committed) (void)db.exec("ROLLBACK");
  return committed;
}

StoreResult<void> LockedJobStore::set_fail_reasons(std::string_view client_job_id,
                                                   std::span<const std::pair<std::int64_t, std::string>> reasons) {
  return run_per_entry(
      shared_->connection, "UPDATE file SET fail_reason = ?3 WHERE client_job_id = ?1 AND idx = ?2", reasons,
      [&](sqlite::Statement& update, const std::pair<std::int64_t, std::string>& entry) -> StoreResult<void> {
        TN_TRY(update.bind(1, client_job_id));
        TN_TRY(update.bind(2, entry.first));
        return update.bind(3, std::string_view(entry.second));
      });
}

StoreResult<std::optional<JobRow>> LockedJobStore::load_job(std::string_view client_job_id) {
  auto select = TN_TRY(
      prepare_for_job(shared_->connection, fmt::format("{} WHERE client_job_id = ?1", kJobColumns), client_job_id));
  if (!TN_TRY(select.step())) return std::nullopt;
  return TN_TRY(read_job(select));
}

StoreResult<std::vector<JobRow>> LockedJobStore::list_jobs() {
  auto select = TN_TRY(shared_->connection.prepare(fmt::format("{} ORDER BY created_at DESC", kJobColumns)));
  return read_all<JobRow>(select, read_job);
}

StoreResult<std::vector<FileRow>> LockedJobStore::load_files(std::string_view client_job_id) {
  auto select =
      TN_TRY(prepare_for_job(shared_->connection,
                             "SELECT idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, state, tries "
                             "FROM file WHERE client_job_id = ?1 ORDER BY idx",
                             client_job_id));
  return read_all<FileRow>(select, read_file);
}

StoreResult<std::unordered_map<std::int64_t, std::string>> LockedJobStore::load_fail_reasons(
    std::string_view client_job_id) {
  auto select = TN_TRY(prepare_for_job(
      shared_->connection, "SELECT idx, fail_reason FROM file WHERE client_job_id = ?1 AND fail_reason IS NOT NULL",
      client_job_id));
  std::unordered_map<std::int64_t, std::string> reasons;
  while (TN_TRY(select.step())) {
    const std::int64_t idx = TN_TRY(select.integer(0));
    reasons.insert_or_assign(idx, TN_TRY(select.text(1)));
  }
  return reasons;
}

StoreResult<std::map<std::string, std::int64_t>> LockedJobStore::count_file_states(std::string_view client_job_id) {
  auto select = TN_TRY(prepare_for_job(
      shared_->connection, "SELECT state, COUNT(*) FROM file WHERE client_job_id = ?1 GROUP BY state", client_job_id));
  std::map<std::string, std::int64_t> counts;
  while (TN_TRY(select.step())) {
    std::string state = TN_TRY(select.text(0));
    counts.insert_or_assign(std::move(state), TN_TRY(select.integer(1)));
  }
  return counts;
}

}  // namespace tn::import
