#pragma once
// The job store: every import job and its files, kept in one SQLite file (imports.sqlite3) so
// that jobs survive a restart. One connection serves the whole program; it sits behind one lock,
// and the only way to run a statement is through the guard that holds that lock, so a group of
// operations (say, requeue, set state, load job, load files at the start of a run) sees no other
// writer in between.
//
//   auto db = store.lock();            // blocks until no one else is using the store
//   db.requeue_uploading(job_id);
//   db.set_job_state(job_id, JobState::importing);
//   auto job = db.load_job(job_id);
//                                      // the lock is released when `db` goes out of scope
//
// Never keep the guard across a network wait, a sleep or another task.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scan/file_origin.hpp"
#include "core/scan/scan_item.hpp"

namespace tn::import {

struct StoreError {
  enum class Kind {
    Sqlite,       // SQLite refused: `code` is its extended result code, `message` its text
    NoRow,        // a row was required and none matched
    NoColumn,     // a column index beyond the statement's result
    WrongType,    // a value of another storage class than the field needs
    UnknownWord,  // a text column holds a word the field does not know: `message` is the word
  };
  Kind kind = Kind::Sqlite;
  int code = 0;         // SQLite's extended result code (Sqlite only)
  std::string message;  // SQLite's message, or the column's name for the column errors
  int column = -1;      // the column's position in the SELECT (column errors only)

  std::string text() const;
  bool operator==(const StoreError&) const = default;
};

enum class FileState { pending, uploading, uploaded, verified, failed, skipped };

// The stored word of a state ("pending", ...).
std::string_view file_state_word(FileState state);
// Exact, case-sensitive; every word it does not know (damaged ones included) reads as pending,
// so such a file is simply uploaded again.
FileState parse_file_state(std::string_view word);

enum class JobState { review, importing, paused, needs_retry, finished };

// The stored word of a job state ("review", "needs_retry", ...).
std::string_view job_state_word(JobState state);
// Exact, case-sensitive; none for a word it does not know.
std::optional<JobState> parse_job_state(std::string_view word);

// One row of `job`. A stored state word the store does not know fails the read (UnknownWord).
struct JobRow {
  std::string client_job_id;
  std::optional<std::string> server_job_id;  // absent until the server has created the job
  std::string root_path;
  std::string root_name;
  JobState state = JobState::review;
  std::int64_t created_at = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string skipped_json;     // the skip summary text, kept opaque here
  bool keep_root = false;
  // Its creation was asked of the server at least once: the server may hold the job even while
  // no id of it came back (a program cut off before its answer was stored).
  bool creation_sent = false;
  bool operator==(const JobRow&) const = default;
};

// One row of `file`, without its job id and its failure code (see load_fail_reasons).
struct FileRow {
  std::int64_t idx = 0;
  std::string rel_path;
  std::uint64_t size = 0;
  std::string sha256;
  scan::FileOrigin origin;
  FileState state = FileState::pending;
  std::uint32_t tries = 0;
  bool operator==(const FileRow&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Whole seconds since 1970-01-01 00:00 UTC; passed in so that tests can fix `created_at`.
using SecondsClock = std::function<std::int64_t()>;
// The computer's clock, 0 when it reads earlier than 1970.
std::int64_t system_seconds();

class LockedJobStore;

// The shared handle of the store; copies share the one connection and its lock. The connection
// is never closed while any copy (or guard) lives.
class JobStore {
 public:
  // Waits for the store's lock and returns the guard through which every operation runs.
  // A thread that already holds a guard gets std::logic_error instead of hanging.
  LockedJobStore lock() const;

  // LockedJobStore::set_file_state, returning once the change is committed. The changes go to a
  // writer thread of the store, which commits all that were queued meanwhile in one go: a commit
  // costs far more than such a write, and the uploads of a job of many small files each make two.
  // Must not be called while this thread holds a guard (std::logic_error, as for lock()).
  StoreResult<void> commit_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const;
  // The same change for a caller that need not wait for it: it goes with the next commit that a
  // waiting caller asks for, or with the writer's own once a few dozen such changes are queued,
  // and its failure is not reported. It is committed before any guard that lock() hands out
  // later, so no write of this or another thread overtakes it.
  void queue_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const;
  // Returns once every change queued before the call is committed.
  void commit_queued() const;

  struct Shared;  // the connection, its lock and the clock (job_store_internal.hpp)

 private:
  struct GroupWaiter;
  struct QueuedFileState;
  LockedJobStore lock_now() const;
  void write_grouped(QueuedFileState change) const;
  static void write_queued(Shared& shared);
  static void write_batch(LockedJobStore db, std::span<QueuedFileState> batch);

  explicit JobStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend StoreResult<JobStore> open_job_store(const std::filesystem::path&, SecondsClock);
  std::shared_ptr<Shared> shared_;
};

// Opens (creating when missing) the store file, switches on the write-ahead journal,
// synchronous=NORMAL, foreign keys and a 5 s busy timeout, creates the two tables and adds the
// columns that older files lack. URI file names are accepted.
StoreResult<JobStore> open_job_store(const std::filesystem::path& path, SecondsClock clock = system_seconds);

// The store while its lock is held. Move-only; the lock goes with the last move.
class LockedJobStore {
 public:
  LockedJobStore(LockedJobStore&&) noexcept;
  LockedJobStore& operator=(LockedJobStore&&) noexcept;
  ~LockedJobStore();

  // ---- writes

  // Stores a scanned job in state "review" with its files in the scan's order (file n gets idx
  // n, state "pending"). All or nothing: on any failure neither the job nor a file is stored.
  StoreResult<void> insert_scanned_job(std::string_view client_job_id, std::string_view root_path,
                                       std::string_view root_name, std::string_view skipped_json, bool keep_root,
                                       std::span<const scan::ScanItem> items);
  // Removes the job's files and then the job, both or neither.
  StoreResult<void> delete_job(std::string_view client_job_id);
  // Removes, with their files, the jobs that never reached the server: neither a server job id
  // nor a creation ever sent. After a restart nothing can reach them any more.
  StoreResult<void> delete_jobs_never_sent();
  // Notes that the job's creation is being asked of the server.
  StoreResult<void> mark_creation_sent(std::string_view client_job_id);
  StoreResult<void> set_server_job_id(std::string_view client_job_id, std::string_view server_job_id);
  StoreResult<void> set_job_state(std::string_view client_job_id, JobState state);
  // Files left "uploading" by a run that was cut off go back to "pending".
  StoreResult<void> requeue_uploading(std::string_view client_job_id);
  // "failed" files go back to "pending" with no tries and no failure code.
  StoreResult<void> reset_failed_files(std::string_view client_job_id);
  // No such file is no error.
  StoreResult<void> set_file_state(std::string_view client_job_id, std::int64_t idx, FileState state);
  // In one transaction; rows already in their given state are not touched. All or nothing.
  StoreResult<void> set_file_states(std::string_view client_job_id,
                                    std::span<const std::pair<std::int64_t, FileState>> states);
  // Counts one more try and gives the stored count after it; no such file is NoRow.
  StoreResult<std::uint32_t> add_try(std::string_view client_job_id, std::int64_t idx);
  // In one transaction. All or nothing.
  StoreResult<void> set_fail_reasons(std::string_view client_job_id,
                                     std::span<const std::pair<std::int64_t, std::string>> reasons);

  // Lets the single-row writes that follow share one commit, for a caller that makes many of
  // them in one hold of the lock: a commit costs more than such a write. Ending the group commits
  // what went through, also when a later write failed, so each write still counts on its own
  // (only a write that fails because the disk did may take those before it along). The group
  // must be ended before the guard goes; a failed end leaves no transaction open.
  StoreResult<void> begin_write_group();
  StoreResult<void> end_write_group();

  // ---- reads (strict: a value of the wrong storage class fails the whole read)

  // Absent when no job has that id.
  StoreResult<std::optional<JobRow>> load_job(std::string_view client_job_id);
  // Newest first; jobs of the same second in no set order.
  StoreResult<std::vector<JobRow>> list_jobs();
  // In ascending idx; empty when the job has no files (or does not exist).
  StoreResult<std::vector<FileRow>> load_files(std::string_view client_job_id);
  // The files that carry a failure code, by idx.
  StoreResult<std::unordered_map<std::int64_t, std::string>> load_fail_reasons(std::string_view client_job_id);
  // Stored state word (as is, not parsed) to the number of files in it.
  StoreResult<std::map<std::string, std::int64_t>> count_file_states(std::string_view client_job_id);

 private:
  friend class JobStore;
  LockedJobStore(std::shared_ptr<JobStore::Shared> shared, std::unique_lock<std::mutex> lock);
  void release();
  std::shared_ptr<JobStore::Shared> shared_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tn::import
