/*
 * Gives the store's error text, the mapping between file and job states and their stored words,
 * and the guard's lock handling and write groups. Both parsers compare against the same word
 * functions that writing uses, so each state has one spelling. An unknown file word reads as
 * pending, while an unknown job word gives none. The guard clears the holder id before unlocking,
 * and a write group commits or rolls back so that no transaction outlives it.
 */
#include "core/import/job_store.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/import/job_store_internal.hpp"

namespace tn::import {

std::string StoreError::text() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("job store error {}: {}", code, message);
    case Kind::NoRow: return "job store: no such row";
    case Kind::NoColumn: return fmt::format("job store: no column {}", column);
    case Kind::WrongType: return fmt::format("job store: column {} holds a value of the wrong type", message);
    case Kind::UnknownWord: return fmt::format("job store: column {} holds the unknown word \"{}\"", column, message);
  }
  // Reached only for a Kind value outside the listed enumerators.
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
  // pending is left out of the loop because it is also the fallback, so "pending" and any unknown
  // word both end at the last return.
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

LockedJobStore::LockedJobStore(std::shared_ptr<JobStore::Shared> shared, std::unique_lock<std::mutex> lock)
    : shared_(std::move(shared)), lock_(std::move(lock)) {}
LockedJobStore::LockedJobStore(LockedJobStore&&) noexcept = default;

// Releases this guard's own lock first, so the mutex it held is not left locked once the other
// guard's lock replaces it.
LockedJobStore& LockedJobStore::operator=(LockedJobStore&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

LockedJobStore::~LockedJobStore() { release(); }

// The holder is cleared before the unlock: cleared after it, another thread could lock, record
// itself, and then have its id wiped. A moved-from guard owns no lock, so this does nothing for it
// and runs safely twice.
void LockedJobStore::release() {
  if (lock_.owns_lock()) {
    shared_->holder.store(std::thread::id());
    lock_.unlock();
  }
}

// DEFERRED takes no database lock until the group's first write.
StoreResult<void> LockedJobStore::begin_write_group() { return shared_->connection.exec("BEGIN DEFERRED"); }

StoreResult<void> LockedJobStore::end_write_group() {
  sqlite::Connection& db = shared_->connection;
  // SQLite ends a transaction by itself after some failures (a full disk, an I/O error).
  if (sqlite3_get_autocommit(db.handle()) != 0) return {};
  auto committed = db.exec("COMMIT");
  // A failed COMMIT may leave the transaction open; the rollback closes it.
  if (!committed) (void)db.exec("ROLLBACK");
  return committed;
}

}  // namespace tn::import
