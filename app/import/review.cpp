/*
 * Checks a scanned job against the user's plan on a worker thread and records the outcome as the
 * import status. desktop_import_review loads the folder, file count, byte total and skipped kinds
 * from the store, then runs review_import on the worker pool under a new owner. review_import sets
 * a reviewing status, asks the server to create the job, and then sets a problem or a review that
 * either fits or is over the plan.
 */
#include "app/import/review.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "app/import/active_import.hpp"
#include "app/import/id_args.hpp"
#include "app/import/import_event_json.hpp"
#include "app/import/import_events.hpp"
#include "app/import/runs.hpp"
#include "app/import/scan_command.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_actions.hpp"
#include "core/import/job_creation.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task.hpp"
#include "core/scan/skip_rules.hpp"

namespace tn::app::imports {
namespace {

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

ImportStatus review_status(const std::string& folder, const ScanSummary& summary, nlohmann::ordered_json result) {
  return ImportStatus{ImportStatus::Review{folder, scan_summary_json(summary), std::move(result)}};
}

}  // namespace

// kind_counts_json builds plain json with sorted keys; dumping and reparsing it as ordered_json
// carries that order into this insertion-ordered object.
nlohmann::ordered_json scan_summary_json(const ScanSummary& summary) {
  // The skip kinds' keys keep the byte order kind_counts_json gives them.
  return nlohmann::ordered_json{{"scanId", summary.scan_id},
                                {"jobId", summary.scan_id},
                                {"files", summary.files},
                                {"bytes", summary.bytes},
                                {"skipped", nlohmann::ordered_json::parse(kind_counts_json(summary.skipped).dump())}};
}

void review_import(Services services, StatusOwner owner, bool take, const std::string& folder,
                   const ScanSummary& summary) {
  const std::string& scan_id = summary.scan_id;
  ImportStatus reviewing{ImportStatus::Reviewing{scan_id, folder, summary.files, summary.bytes,
                                                 millis_since_epoch(std::chrono::system_clock::now())}};
  // With take false, the reviewing status is dropped if the owner has lost the status meanwhile,
  // but the server is still asked below.
  if (take) {
    set_import_status(services, std::move(reviewing), owner);
  } else {
    set_owned_import_status(services, owner, std::move(reviewing));
  }
  auto created = import::create_server_job(*services.state->api, services.state->imports.store, scan_id);
  if (!created) {
    auto error = bridge::import_error_to_ui(created.error());
    // A failed request leaves a problem naming the scan id as its job and "review" as its retry,
    // and nothing is discarded.
    set_owned_import_status(services, owner,
                            ImportStatus{ImportStatus::Problem{folder, error.message, scan_id, "review"}});
    return;
  }
  if (const auto* accepted = std::get_if<import::CreateJobOutcome::Accepted>(&created->value)) {
    tn::log::info(kBridge, "review: fits");
    nlohmann::ordered_json result{
        {"ok", true}, {"jobId", scan_id}, {"files", summary.files}, {"bytes", summary.bytes}, {"plan", accepted->plan}};
    set_owned_import_status(services, owner, review_status(folder, summary, std::move(result)));
    return;
  }
  const auto& refused = std::get<api::Refused>(created->value);
  tn::log::info(kBridge, "review: over the plan");
  {
    // A job the server took before (a run may be using it) stays; only a job that never reached
    // the server goes, with its temporary folder.
    auto db = services.state->imports.store.lock();
    auto job = db.load_job(scan_id);
    // job is tested twice, once that loading worked and once that a job came back; only a job
    // without a server id is discarded.
    if (job && *job && !(*job)->server_job_id) import::discard_job(db, scan_id);
  }
  nlohmann::ordered_json result{{"ok", false},
                                {"needed", refused.needed},
                                {"available", refused.available},
                                {"plan", refused.plan},
                                {"message", refused.message}};
  set_owned_import_status(services, owner, review_status(folder, summary, std::move(result)));
}

bridge::Answer desktop_import_review(const bridge::Call& call, Services& services) {
  const auto id = scan_id_arg(call);
  if (!id) return id.error();
  const std::string& scan_id = id->text();
  // A refusal would remove the job from under a run that is still using it.
  if (run_is_live(*services.state, scan_id)) {
    return bridge::refuse(bridge::UiError{"busy", std::string(kBusyMessage)});
  }
  std::string folder, skipped_json;
  ScanSummary summary;
  summary.scan_id = scan_id;
  {
    auto db = services.state->imports.store.lock();
    auto job = db.load_job(scan_id);
    if (!job || !*job) {
      return bridge::refuse(bridge::UiError{"not_found", "That import was not found. Choose the folder again."});
    }
    folder = (*job)->root_name;
    skipped_json = (*job)->skipped_json;
    // If the file rows cannot be loaded, files and bytes stay 0 and the review still goes ahead.
    if (auto rows = db.load_files(scan_id)) {
      summary.files = rows->size();
      for (const auto& row : *rows) summary.bytes += row.size;
    }
  }
  auto skipped = import::parse_skipped(skipped_json);
  // Skipped JSON that cannot be parsed counts as nothing skipped.
  summary.skipped = scan::skip_kinds(skipped ? *skipped : scan::Skipped{});
  // The task captures the shared_ptr, so the ActiveImport share lasts until the task resets it
  // after the review, whether it succeeded or not.
  auto active = std::make_shared<ActiveImport>(services.state->imports.active);
  runtime::worker_pool().submit([services, active, folder, summary = std::move(summary)]() mutable {
    // The owner is made inside the task, so it belongs to this review alone, and take=true lets
    // the review's first status claim it.
    const StatusOwner owner = new_status_owner();
    // A review that failed unexpectedly gives back the status it held.
    if (!runtime::run_guarded([&] { review_import(services, owner, /*take=*/true, folder, summary); })) {
      put_back_import_status(services, owner);
    }
    active.reset();
  });
  // The command answers null at once, and the review's outcome reaches the page only through
  // import:status events.
  return bridge::reply_null();
}

}  // namespace tn::app::imports
