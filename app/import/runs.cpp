/*
 * Starts, pauses, resumes and cancels import runs of stored jobs, each on the worker pool. Every
 * run is registered in state.imports.run_controls under its job id as an ImportRun, and the entry
 * stays there after the run ends. Start, resume and run_is_live tell a live entry from an ended
 * one by stopped(). start_import_job registers the run, reads the job's folder and progress,
 * claims the status with a fresh owner, and hands a RunTask to the pool. The task writes the
 * status only through that owner. Cancel stops the run and any scan under the same id, then clears
 * the status whoever holds it.
 */
#include "app/import/runs.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "app/import/active_import.hpp"
#include "app/import/id_args.hpp"
#include "app/import/import_events.hpp"
#include "app/page_events.hpp"
#include "core/import/job_actions.hpp"
#include "core/import/job_runner.hpp"
#include "core/log/log.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread_pool.hpp"

namespace tn::app::imports {
namespace {

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

// A success becomes a null reply; a failure becomes a refusal that carries the error's code and
// message.
bridge::Answer answer(const std::expected<void, bridge::UiError>& result) {
  return result ? bridge::reply_null() : bridge::refuse(result.error());
}

// What one run owns until it ends.
struct RunTask {
  Services services;
  std::string job_id;
  std::string folder;
  // Shares its pause flag and stop state with the registry's entry, so a pause or cancel through
  // find_run_control reaches the running job.
  ImportRun run;
  StatusOwner owner = kNobody;
  // Built with the same owner as the task, so the sink's status writes stop counting once another
  // owner takes the status.
  std::shared_ptr<AppImportSink> sink;
  // Made from state.imports.active when the task is built; reset when the task ends, which gives
  // the share back.
  std::unique_ptr<ActiveImport> share;
};

// The run's own status writes go through only while the run still holds the status: after a
// cancel the page may show a scan, a review or another run by the time this run ends.
void run_import_task(RunTask& task) {
  tn::log::info(kBridge, "import started");
  auto& state = *task.services.state;
  // Blocks until the job ends, is stopped through the token, or fails; the outcome says which of
  // the three happened.
  auto outcome = import::run_import_job(state.api, state.imports.store, task.job_id, task.sink, task.run.control, {},
                                        task.run.stop.get_token());
  if (outcome.is_stopped()) {
    tn::log::info(kBridge, "import stopped");
    // A stopped run clears the status to the empty one, but only while this run still holds it.
    set_owned_import_status(task.services, task.owner, ImportStatus{});
  } else if (const auto* error = outcome.error()) {
    auto ui = bridge::import_error_to_ui(*error);
    tn::log::warn(kBridge, "import problem", {{"code", tn::log::Display{ui.code}}});
    if (task.services.emit_to_main) {
      // dump(-1, ' ', false, replace) writes compact JSON and swaps invalid UTF-8 in the message
      // for the replacement character instead of throwing.
      nlohmann::json payload{{"code", ui.code}, {"jobId", task.job_id}, {"message", ui.message}};
      task.services.emit_to_main(events::kImportError,
                                 payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // The problem keeps the job id and the "import" label, so the page can tell it apart from a
    // scan's problem, which has neither.
    set_owned_import_status(task.services, task.owner,
                            ImportStatus{ImportStatus::Problem{task.folder, ui.message, task.job_id, "import"}});
  } else {
    // A finished run writes no status here.
    tn::log::info(kBridge, "import finished");
  }
}

}  // namespace

// Returns a copy of the entry, taken under the registry mutex; an unknown id gives a "not_found"
// error with kNotRunningMessage.
std::expected<ImportRun, bridge::UiError> find_run_control(AppState& state, const bridge::JobId& job_id) {
  std::lock_guard lock(state.imports.run_controls_mutex);
  auto found = state.imports.run_controls.find(job_id.text());
  if (found == state.imports.run_controls.end()) {
    return std::unexpected(bridge::UiError{"not_found", std::string(kNotRunningMessage)});
  }
  return found->second;
}

bool run_is_live(AppState& state, std::string_view job_id) {
  std::lock_guard lock(state.imports.run_controls_mutex);
  auto found = state.imports.run_controls.find(job_id);
  // An entry that exists but is stopped() counts as not live.
  return found != state.imports.run_controls.end() && !found->second.stopped();
}

std::expected<void, bridge::UiError> start_import_job(const bridge::JobId& id, Services& services) {
  const std::string& job_id = id.text();
  auto& state = *services.state;
  ImportRun run;
  {
    std::lock_guard lock(state.imports.run_controls_mutex);
    auto found = state.imports.run_controls.find(job_id);
    // A second start of a live run succeeds without starting anything.
    if (found != state.imports.run_controls.end() && !found->second.stopped()) return {};
    // An ended entry is replaced by the fresh run. Registering under the lock before anything else
    // means a concurrent start sees this run as live.
    state.imports.run_controls.insert_or_assign(job_id, run);
  }
  std::string folder;
  std::uint64_t done = 0, total = 0;
  {
    auto db = state.imports.store.lock();
    // A missing or unreadable job leaves the folder empty; missing progress leaves done and total
    // at 0.
    if (auto job = db.load_job(job_id); job && *job) folder = (*job)->root_name;
    if (auto progress = import::job_progress(db, job_id)) {
      done = progress->verified;
      total = progress->total;
    }
  }
  const StatusOwner owner = new_status_owner();
  // The status starts as importing and not paused, with the counts already verified and the start
  // time in milliseconds.
  set_import_status(services,
                    ImportStatus{ImportStatus::Importing{job_id, folder, done, total, std::nullopt, false, "importing",
                                                         millis_since_epoch(std::chrono::system_clock::now())}},
                    owner);
  RunTask task{services,
               job_id,
               folder,
               run,
               owner,
               std::make_shared<AppImportSink>(services, folder, owner),
               std::make_unique<ActiveImport>(state.imports.active)};
  runtime::worker_pool().submit([task = std::move(task)]() mutable {
    // Whatever way the run ends, it is marked ended and gives its share back; one that failed
    // unexpectedly also gives back the status it held.
    if (!runtime::run_guarded([&] { run_import_task(task); })) put_back_import_status(task.services, task.owner);
    // Marks the registry entry as ended on every way out, so a later start or resume makes a new
    // run.
    task.run.stop.request_stop();
    task.share.reset();
  });
  return {};
}

bridge::Answer desktop_import_start(const bridge::Call& call, Services& services) {
  const auto job_id = job_id_arg(call);
  if (!job_id) return job_id.error();
  return answer(start_import_job(*job_id, services));
}

bridge::Answer desktop_import_pause(const bridge::Call& call, Services& services) {
  const auto job_id = job_id_arg(call);
  if (!job_id) return job_id.error();
  auto control = find_run_control(*services.state, *job_id);
  if (!control) return bridge::refuse(control.error());
  // Sets the flag the runner reads through its control. The status change below applies to
  // whatever import status is showing.
  control->control->pause = true;
  edit_import_status(services, [](ImportStatus& status) {
    if (auto* importing = std::get_if<ImportStatus::Importing>(&status.value)) {
      importing->paused = true;
      importing->state = "paused";
    }
  });
  return bridge::reply_null();
}

bridge::Answer desktop_import_resume(const bridge::Call& call, Services& services) {
  const auto job_id = job_id_arg(call);
  if (!job_id) return job_id.error();
  auto control = find_run_control(*services.state, *job_id);
  // An unknown or ended run is resumed by starting a new one, which reads the stored progress
  // again.
  if (!control || control->stopped()) return answer(start_import_job(*job_id, services));
  control->control->pause = false;
  edit_import_status(services, [](ImportStatus& status) {
    if (auto* importing = std::get_if<ImportStatus::Importing>(&status.value)) {
      importing->paused = false;
      importing->state = "importing";
    }
  });
  return bridge::reply_null();
}

bridge::Answer desktop_import_cancel(const bridge::Call& call, Services& services) {
  const auto job_id = job_id_arg(call);
  if (!job_id) return job_id.error();
  auto& state = *services.state;
  if (auto control = find_run_control(state, *job_id)) control->stop.request_stop();
  {
    // A scan's stop source is registered under its scan id, which is also the id of the job the
    // scan stores, so the same id stops either.
    std::lock_guard lock(state.imports.scan_stops_mutex);
    if (auto found = state.imports.scan_stops.find(job_id->text()); found != state.imports.scan_stops.end())
      found->second.request_stop();
  }
  import::remove_temp_folder(job_id->text());
  // Clears the status whichever owner holds it, so a stopping run's later owned writes are
  // dropped.
  reset_import_status(services, ImportStatus{});
  return bridge::reply_null();
}

}  // namespace tn::app::imports
