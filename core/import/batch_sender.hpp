#pragma once
// Reporting a run's uploaded and locally failed files to the server in batches. Each batch is
// one completion call made by a batch task of its own with its own retries; up to `BatchLimit`
// batch tasks run at once, and their verdicts are applied as they end, in the runner's task.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/job_completion.hpp"
#include "core/import/batch_limit.hpp"
#include "core/import/file_views.hpp"
#include "core/import/import_error.hpp"
#include "core/import/run_failures.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"

namespace tn::import {

using BatchReply = std::expected<api::CompleteResult, api::ApiError>;

// What one batch task owns: its own copies, and the limit it shares with the others.
struct BatchTaskInput {
  api::ApiConnection api;
  std::string server_job_id;
  std::vector<api::DoneFile> done;
  std::vector<api::FailedFile> failed;
  api::ApiTuning tuning;
  std::shared_ptr<BatchLimit> batch_limit;
  runtime::Sleeper* sleeper = nullptr;
};

// One completion call with its retries: 429 and 5xx up to the retry limit, a failure to connect
// for as long as the task lives. The task never reads the run's stop flag; dropping the batch
// state cancels it.
BatchReply complete_batch_task(const BatchTaskInput& input, std::stop_token stop);

struct BatchState {
  BatchState(api::ApiConnection api, std::string server_job_id, api::ApiTuning tuning, std::stop_token stop,
             runtime::Sleeper& sleeper);

  struct BatchFiles {
    std::vector<std::int64_t> done;
    bool carried_failures = false;
  };

  std::string server_job_id;
  api::ApiTuning tuning;
  api::ApiConnection api;
  std::stop_token stop;  // the run's stop
  runtime::Sleeper* sleeper;
  std::shared_ptr<BatchLimit> batch_limit = std::make_shared<BatchLimit>();
  std::unordered_set<std::int64_t> in_flight;
  std::unordered_map<runtime::TaskId, BatchFiles> batch_files;
  unsigned batches_with_failures = 0;
  // Last, so that dropping the state cancels the tasks before the rest goes.
  runtime::TaskSet<BatchReply> batch_tasks;
};

std::unique_ptr<BatchState> new_batch_state(api::ApiConnection api, std::string server_job_id, api::ApiTuning tuning,
                                            std::stop_token stop, runtime::Sleeper& sleeper);

// Bookkeeping of one ended batch task; an abnormal end reads as a bad answer.
BatchReply close_batch(BatchState& batch, runtime::Finished<BatchReply> ended);

struct WaitStopped {};
struct NoBatchTask {};
using BatchWait = std::variant<WaitStopped, NoBatchTask, BatchReply>;

// The next ended batch task, or stopped (the run's stop flag, seen within 250 ms), or no task.
BatchWait wait_task_or_tick(BatchState& batch);

// Cuts the queue and the unreported failures into batches and starts a task for each while the
// limit allows; applies the verdicts of ended tasks. With flush it returns only once no batch is
// in flight; a stop seen while waiting makes it return early with success.
std::expected<void, ImportError> send_batch(std::string_view client_job_id, const JobStore& store, BatchState& batch,
                                            const FileMap& files, std::vector<DoneEntry>& queue, RunFailures& failures,
                                            std::deque<std::int64_t>& ticket_queue, bool flush);

}  // namespace tn::import
