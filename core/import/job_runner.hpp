#pragma once
// The job runner: uploads one stored import job to the cloud library, from the server job
// through passes of tickets, uploads and batch reports to the server's final status, and ends
// the job "finished", "needs_retry" or "paused".
//
//   auto control = std::make_shared<RunControl>();
//   std::stop_source stop;
//   auto outcome = run_import_job(api, store, "job-1", sink, control, {}, stop.get_token());
//
// Pause acts through `control` and stop through the token, from any thread; once the run is
// finishing neither is read any more. A stop that cuts the job's creation ends the run stopped. A
// run is not restartable, a new run is a new call.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/api/api_client.hpp"
#include "core/import/import_event_sink.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_control.hpp"
#include "core/import/run_outcome.hpp"
#include "core/import/upload_starter.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"

namespace tn::import {

// What the program takes from its surroundings; tests give a manual clock and a sandbox.
struct RunEnvironment {
  runtime::Sleeper* sleeper = &runtime::system_sleeper();
  // Where job temporary folders live; none: the program's private temporary folder.
  std::optional<std::filesystem::path> temp_root;
  // Runs one file's upload task.
  UploadStarter upload;
};

RunOutcome run_import_job(std::shared_ptr<api::ApiClient> api, JobStore store, std::string client_job_id,
                          std::shared_ptr<ImportEventSink> sink, std::shared_ptr<RunControl> control,
                          RunEnvironment environment = {}, std::stop_token stop = {});

// Aborts every queued task that has not ended, then awaits them all in queue order.
template <class T>
void join_queued_tasks(std::deque<runtime::Task<T>>& tasks) {
  for (auto& task : tasks) {
    if (!task.is_finished()) task.abort();
  }
  while (!tasks.empty()) {
    (void)tasks.front().join();
    tasks.pop_front();
  }
}

}  // namespace tn::import
