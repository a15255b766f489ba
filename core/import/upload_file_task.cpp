#include "core/import/upload_file_task.hpp"

namespace tn::import {

void adapt_concurrency(UploadConcurrency& concurrency, const UploadOutcome& outcome) {
  if (outcome.is<UploadOutcome::Uploaded>()) {
    const std::uint64_t streak = concurrency.success_streak.fetch_add(1) + 1;
    // The swap lets exactly one task add the extra permits.
    if (streak >= kBoostStreak && !concurrency.permits_boosted.exchange(true)) {
      concurrency.upload_permits.add_permits(kBoostUploads);
    }
    return;
  }
  concurrency.success_streak.store(0);
  if (concurrency.permits_boosted.exchange(false)) {
    // Only free permits go; those held by running uploads stay with them.
    concurrency.upload_permits.forget_permits(kBoostUploads);
  }
}

UploadTaskResult upload_file_task(UploadJob job, std::shared_ptr<UploadConcurrency> concurrency,
                                  runtime::Semaphore::Permit permit, runtime::Sleeper& sleeper, std::stop_token stop) {
  UploadOutcome outcome = upload_encrypted_file(job, sleeper, std::move(stop));
  adapt_concurrency(*concurrency, outcome);
  permit.release();
  return {job.ticket.idx, std::move(outcome)};
}

}  // namespace tn::import
