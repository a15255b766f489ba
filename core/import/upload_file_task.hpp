#pragma once
// The task that uploads one file of a run and adapts how many uploads the run lets go at once:
// 8, or 16 after 100 successful uploads in a row, back to 8 at the first upload that does not
// succeed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/import/upload_encrypted_file.hpp"
#include "core/import/upload_outcome.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/semaphore.hpp"

namespace tn::import {

inline constexpr std::size_t kBaseUploads = 8;
inline constexpr std::size_t kBoostUploads = 8;
inline constexpr std::uint64_t kBoostStreak = 100;

// Made by the runner when a run starts and shared by all its upload tasks.
struct UploadConcurrency {
  runtime::Semaphore upload_permits{kBaseUploads};
  std::atomic<std::uint64_t> success_streak{0};
  std::atomic<bool> permits_boosted{false};
};

struct UploadTaskResult {
  std::int64_t idx = 0;
  UploadOutcome outcome;
};

// Counts the outcome into the streak and adds or takes away the extra permits.
void adapt_concurrency(UploadConcurrency& concurrency, const UploadOutcome& outcome);

// Runs the upload with the permit the runner acquired for it, adapts the run's concurrency and
// gives the permit back before returning.
UploadTaskResult upload_file_task(UploadJob job, std::shared_ptr<UploadConcurrency> concurrency,
                                  runtime::Semaphore::Permit permit,
                                  runtime::Sleeper& sleeper = runtime::system_sleeper(), std::stop_token stop = {});

}  // namespace tn::import
