#pragma once
// What the page's commands do to a stored job as a whole: how far it has come, removing it from
// this computer, and asking the server to take its failed files again.
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/import/import_error.hpp"
#include "core/import/job_store.hpp"

namespace tn::import {

// The job's files that are verified, of all its files.
struct JobProgress {
  std::uint64_t verified = 0;
  std::uint64_t total = 0;
  bool operator==(const JobProgress&) const = default;
};

StoreResult<JobProgress> job_progress(LockedJobStore& db, std::string_view client_job_id);
// The same under a lock of its own.
StoreResult<JobProgress> job_progress(const JobStore& store, std::string_view client_job_id);

// Removes the job's temporary folder with everything in it; a failure is ignored, as the folder
// goes at the next start anyway.
void remove_temp_folder(std::string_view client_job_id);

// Removes the job from this computer: its rows, then its temporary folder. Failures are ignored:
// a job that could not be removed is one the user can still see and remove.
void discard_job(LockedJobStore& db, std::string_view client_job_id);

// Asks the server to take the job's failed files again and puts those files back to pending, so
// that the job's next run sends them. A job not stored, or not yet on the server, is NotFound.
std::expected<void, ImportError> retry_job(api::ApiClient& api, const JobStore& store, std::string_view client_job_id);

}  // namespace tn::import
