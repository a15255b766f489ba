/*
 * Keeps each import job and its scanned files as SQLite rows for LockedJobStore. A job and all of
 * its file rows are written in one transaction, and they are deleted together in one transaction.
 * Later calls update single job fields: the creation-sent flag, the server id and the state word.
 * Reads go through read_job, which turns one selected row into a JobRow. The state is stored as
 * the word from job_state_word and parsed back on every read.
 */
#include "core/import/job_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/import/job_store_internal.hpp"

namespace tn::import {

using store_detail::kJobColumns;
using store_detail::prepare_for_job;
using store_detail::read_all;
using store_detail::read_job;
using store_detail::run_for_job;

namespace store_detail {

// Reads by column index, so index i must be the i-th column that kJobColumns selects; a different
// column order there breaks every field below.
StoreResult<JobRow> read_job(const sqlite::Statement& row) {
  JobRow job;
  job.client_job_id = TN_TRY(row.text(0));
  job.server_job_id = TN_TRY(row.optional_text(1));
  job.root_path = TN_TRY(row.text(2));
  job.root_name = TN_TRY(row.text(3));
  const std::string state = TN_TRY(row.text(4));
  const auto known = parse_job_state(state);
  // A state word that parse_job_state doesn't know fails the whole row read, and the error carries
  // the word and its column, 4.
  if (!known) return std::unexpected(StoreError{StoreError::Kind::UnknownWord, 0, state, 4});
  job.state = *known;
  job.created_at = TN_TRY(row.integer(5));
  job.skipped_json = TN_TRY(row.text(6));
  job.keep_root = TN_TRY(row.integer(7)) != 0;
  job.creation_sent = TN_TRY(row.integer(8)) != 0;
  return job;
}

}  // namespace store_detail

StoreResult<void> LockedJobStore::insert_scanned_job(std::string_view client_job_id, std::string_view root_path,
                                                     std::string_view root_name, std::string_view skipped_json,
                                                     bool keep_root, std::span<const scan::ScanItem> items) {
  sqlite::Connection& db = shared_->connection;
  // A clock that reports a negative time is stored as 0, so created_at is never negative.
  const std::int64_t created_at = std::max<std::int64_t>(shared_->clock(), 0);
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));

  // A new job starts in 'review' with no server id, and creation_sent takes the schema default 0,
  // so delete_jobs_never_sent would remove it until mark_creation_sent runs.
  TN_TRY(run_for_job(db,
                     "INSERT INTO job (client_job_id, root_path, root_name, state, created_at, "
                     "skipped_json) VALUES (?1, ?2, ?3, 'review', ?4, ?5)",
                     client_job_id, root_path, root_name, created_at, skipped_json));

  // Prepared once and reused for every item; ?1 is bound only here, before the loop, and each row
  // rebinds ?2 to ?8.
  auto insert =
      TN_TRY(db.prepare("INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
                        "origin_inner, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')"));
  TN_TRY(insert.bind(1, client_job_id));
  // idx is the item's position in `items`, starting at 0, so the files keep scan order and
  // (client_job_id, idx) stays unique within the job.
  std::int64_t idx = 0;
  for (const scan::ScanItem& item : items) {
    TN_TRY(insert.bind(2, idx++));
    TN_TRY(insert.bind(3, std::string_view(item.rel_path)));
    TN_TRY(insert.bind(4, static_cast<std::int64_t>(item.size)));
    TN_TRY(insert.bind(5, std::string_view(item.sha256)));
    // A zip item stores its archive path and inner name. Any other origin is read as File and
    // stores its disk path with a NULL inner name.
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
    // The reset readies the statement for the next row.
    insert.reset();
  }

  // Inside the transaction, so a failure never leaves a stored job with the wrong root layout.
  TN_TRY(run_for_job(db, "UPDATE job SET keep_root = ?2 WHERE client_job_id = ?1", client_job_id,
                     std::int64_t{keep_root ? 1 : 0}));
  // If any step above returned early, this commit is never reached.
  return transaction.commit();
}

StoreResult<void> LockedJobStore::delete_job(std::string_view client_job_id) {
  sqlite::Connection& db = shared_->connection;
  // One transaction, so a job row is never left without its files.
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));
  // Files go first, and the job row after them, inside the same transaction.
  TN_TRY(run_for_job(db, "DELETE FROM file WHERE client_job_id = ?1", client_job_id));
  TN_TRY(run_for_job(db, "DELETE FROM job WHERE client_job_id = ?1", client_job_id));
  return transaction.commit();
}

// Removes jobs that have no server id and were never marked as sent, together with their files.
StoreResult<void> LockedJobStore::delete_jobs_never_sent() {
  sqlite::Connection& db = shared_->connection;
  auto transaction = TN_TRY(sqlite::Transaction::begin(db));
  // The file rows must be deleted first, because the subquery finds the job ids through the job
  // rows that the next statement removes.
  TN_TRY(
      db.exec("DELETE FROM file WHERE client_job_id IN "
              "(SELECT client_job_id FROM job WHERE server_job_id IS NULL AND creation_sent = 0);"));
  TN_TRY(db.exec("DELETE FROM job WHERE server_job_id IS NULL AND creation_sent = 0;"));
  return transaction.commit();
}

// Once this is set, delete_jobs_never_sent keeps the job even while it has no server id.
StoreResult<void> LockedJobStore::mark_creation_sent(std::string_view client_job_id) {
  return run_for_job(shared_->connection, "UPDATE job SET creation_sent = 1 WHERE client_job_id = ?1", client_job_id);
}

StoreResult<void> LockedJobStore::set_server_job_id(std::string_view client_job_id, std::string_view server_job_id) {
  return run_for_job(shared_->connection, "UPDATE job SET server_job_id = ?2 WHERE client_job_id = ?1", client_job_id,
                     server_job_id);
}

StoreResult<void> LockedJobStore::set_job_state(std::string_view client_job_id, JobState state) {
  // The word written here is the one that read_job parses back with parse_job_state.
  return run_for_job(shared_->connection, "UPDATE job SET state = ?2 WHERE client_job_id = ?1", client_job_id,
                     job_state_word(state));
}

StoreResult<std::optional<JobRow>> LockedJobStore::load_job(std::string_view client_job_id) {
  auto select = TN_TRY(
      prepare_for_job(shared_->connection, fmt::format("{} WHERE client_job_id = ?1", kJobColumns), client_job_id));
  // No row gives an empty optional; a failed step is returned as an error instead.
  if (!TN_TRY(select.step())) return std::nullopt;
  return TN_TRY(read_job(select));
}

StoreResult<std::vector<JobRow>> LockedJobStore::list_jobs() {
  // Newest first by created_at; the order of jobs with equal times is not fixed here.
  auto select = TN_TRY(shared_->connection.prepare(fmt::format("{} ORDER BY created_at DESC", kJobColumns)));
  return read_all<JobRow>(select, read_job);
}

}  // namespace tn::import
