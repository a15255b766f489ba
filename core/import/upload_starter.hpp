#pragma once
// How the job runner hands one ticket to the per-file upload task. The runner acquires the
// permit before it starts the task; the task owns it and gives it back when it ends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/api/records.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_control.hpp"
#include "core/import/upload_outcome.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/semaphore.hpp"

namespace tn::import {

// The upload values of one run, shared by all its upload tasks: 8 permits to start with.
struct RunUploadValues {
  std::shared_ptr<runtime::Semaphore> upload_permits;
  std::shared_ptr<std::atomic<std::uint64_t>> success_streak;
  std::shared_ptr<std::atomic<bool>> permits_boosted;

  static RunUploadValues make(std::size_t permits) {
    return {std::make_shared<runtime::Semaphore>(permits),
            std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<bool>>(false)};
  }
};

struct UploadRequest {
  api::Ticket ticket;
  FileRow file;
  std::filesystem::path temp_dir;
  std::string client_job_id;
  std::shared_ptr<const api::JobSession> session;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<const RunControl> control;
  RunUploadValues values;
  runtime::Sleeper* sleeper = nullptr;
};

using UploadResult = std::pair<std::int64_t, UploadOutcome>;
using UploadStarter =
    std::function<UploadResult(UploadRequest, runtime::Semaphore::Permit, std::stop_token)>;

}  // namespace tn::import
