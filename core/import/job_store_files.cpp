/*
 * Holds the file-row half of the guard: requeueing and resetting files, state changes, try counts,
 * failure codes, and the reads of a job's files. Single-row writes go through run_for_job, which
 * binds the job id as ?1 and any further values as ?2, ?3 in order. Multi-entry writes go through
 * run_per_entry inside one transaction, so a failing entry undoes the ones before it. Every read
 * stops at the first value that fails, and that fails the whole read.
 */
#include "core/import/job_store.hpp"

#include "core/import/job_store_internal.hpp"

namespace tn::import {

using store_detail::prepare_for_job;
using store_detail::read_all;
using store_detail::read_file;
using store_detail::run_for_job;
using store_detail::run_per_entry;

namespace store_detail {

// Column positions follow the SELECT in load_files. The origin columns are read first to build the
// origin, then the rest by position.
StoreResult<FileRow> read_file(const sqlite::Statement& row) {
  FileRow file;
  const std::string kind = TN_TRY(row.text(4));
  std::string origin_path = TN_TRY(row.text(5));
  // A NULL inner path gives an empty inner name for a ZIP entry, and it is ignored for a file on
  // disk.
  std::optional<std::string> inner = TN_TRY(row.optional_text(6));
  // Only the exact word "zip" means a ZIP entry; anything else is read as a file on disk.
  file.origin = kind == "zip" ? scan::FileOrigin::zip(std::move(origin_path), inner.value_or(""))
                              : scan::FileOrigin::file(std::move(origin_path));
  file.idx = TN_TRY(row.integer(0));
  file.rel_path = TN_TRY(row.text(1));
  file.size = static_cast<std::uint64_t>(TN_TRY(row.integer(2)));
  file.sha256 = TN_TRY(row.text(3));
  // Unlike a job's state word, an unknown file word never fails the read.
  file.state = parse_file_state(TN_TRY(row.text(7)));
  // tries comes from a 64-bit SQLite integer and is narrowed to 32 bits here.
  file.tries = static_cast<std::uint32_t>(TN_TRY(row.integer(8)));
  return file;
}

}  // namespace store_detail

// Only this job's uploading rows change; a job with none changes nothing and still succeeds.
StoreResult<void> LockedJobStore::requeue_uploading(std::string_view client_job_id) {
  return run_for_job(shared_->connection,
                     "UPDATE file SET state = 'pending' WHERE client_job_id = ?1 AND state = 'uploading'",
                     client_job_id);
}

// Clearing tries and fail_reason as well means a reset file counts its tries from zero again and
// drops out of load_fail_reasons.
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
  // Example: entries (3, uploaded) and (4, verified), with file 3 already uploaded, rewrite only
  // file 4. The statement is reset after each entry so that it can be bound again.
  return run_per_entry(
      shared_->connection, "UPDATE file SET state = ?3 WHERE client_job_id = ?1 AND idx = ?2 AND state != ?3", states,
      [&](sqlite::Statement& update, const std::pair<std::int64_t, FileState>& entry) -> StoreResult<void> {
        TN_TRY(update.bind(1, client_job_id));
        TN_TRY(update.bind(2, entry.first));
        return update.bind(3, file_state_word(entry.second));
      });
}

// A missing idx makes the UPDATE change zero rows without error, and the SELECT then finds no row,
// which gives NoRow. Example: a stored count of 2 returns 3.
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

StoreResult<void> LockedJobStore::set_fail_reasons(std::string_view client_job_id,
                                                   std::span<const std::pair<std::int64_t, std::string>> reasons) {
  // Overwrites any earlier code; an idx with no row changes nothing.
  return run_per_entry(
      shared_->connection, "UPDATE file SET fail_reason = ?3 WHERE client_job_id = ?1 AND idx = ?2", reasons,
      [&](sqlite::Statement& update, const std::pair<std::int64_t, std::string>& entry) -> StoreResult<void> {
        TN_TRY(update.bind(1, client_job_id));
        TN_TRY(update.bind(2, entry.first));
        return update.bind(3, std::string_view(entry.second));
      });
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
  // Files without a failure code are left out, so an empty map means no file of the job carries
  // one.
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

// Counts are keyed by the raw stored word, so an unknown word keeps its own count instead of
// merging into pending the way parse_file_state would read it.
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
