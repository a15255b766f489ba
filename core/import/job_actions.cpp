/*
 * Acts on a stored job as a whole: counts its file states into progress, deletes its rows and
 * temporary folder, and asks the server to retry its failures before resetting the failed files in
 * the store.
 */
#include "core/import/job_actions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/api/paths.hpp"
#include "core/runtime/try.hpp"
#include "core/scan/temp_folders.hpp"

namespace tn::import {

StoreResult<JobProgress> job_progress(LockedJobStore& db, std::string_view client_job_id) {
  const auto counts = TN_TRY(db.count_file_states(client_job_id));
  JobProgress progress;
  for (const auto& [word, count] : counts) {
    // A negative count is skipped; every other state adds to total, and only the verified word
    // sets verified.
    if (count < 0) continue;
    if (word == file_state_word(FileState::verified)) progress.verified = static_cast<std::uint64_t>(count);
    progress.total += static_cast<std::uint64_t>(count);
  }
  return progress;
}

StoreResult<JobProgress> job_progress(const JobStore& store, std::string_view client_job_id) {
  auto db = store.lock();
  return job_progress(db, client_job_id);
}

void remove_temp_folder(std::string_view client_job_id) {
  std::error_code ignored;
  std::filesystem::remove_all(scan::job_temp_dir(client_job_id), ignored);
}

void discard_job(LockedJobStore& db, std::string_view client_job_id) {
  (void)db.delete_job(client_job_id);
  remove_temp_folder(client_job_id);
}

std::expected<void, ImportError> retry_job(api::ApiClient& api, const JobStore& store, std::string_view client_job_id) {
  // The lock lasts only for this statement, so no store lock is held while the request is out.
  const auto job = TN_TRY_MAP(store.lock().load_job(client_job_id), ImportError::store);
  if (!job || !job->server_job_id) return std::unexpected(ImportError::not_found());
  http::HttpRequest retry;
  retry.method = "POST";
  retry.url = api.api_url(api::job_path(*job->server_job_id, "/retry"));
  auto request = TN_TRY_MAP(api.authorized_request(std::move(retry)), ImportError::api);
  TN_TRY_MAP(api::send_mapped(api.connection(), std::move(request)), ImportError::api);
  // The store is reset only after the server took the retry; a failed request leaves the files as
  // they were.
  TN_TRY_MAP(store.lock().reset_failed_files(client_job_id), ImportError::store);
  return {};
}

}  // namespace tn::import
