#include "app/import/review.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "app/import/active_import.hpp"
#include "app/import/import_event_json.hpp"
#include "app/import/import_events.hpp"
#include "app/import/runs.hpp"
#include "app/import/scan_command.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_creation.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task.hpp"
#include "core/scan/skip_rules.hpp"
#include "core/scan/temp_folders.hpp"

namespace tn::app::imports {
namespace {

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

std::uint64_t unsigned_member(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return 0;
  return found->get<std::uint64_t>();
}

}  // namespace

nlohmann::ordered_json scan_summary(const std::string& scan_id, std::uint64_t files, std::uint64_t bytes,
                                    const nlohmann::json& skipped) {
  return nlohmann::ordered_json{{"scanId", scan_id},
                                {"jobId", scan_id},
                                {"files", files},
                                {"bytes", bytes},
                                {"skipped", nlohmann::ordered_json::parse(skipped.dump())}};
}

void review_import(Services services, StatusOwner owner, bool take, const std::string& scan_id,
                   const std::string& folder, const nlohmann::ordered_json& summary) {
  std::uint64_t files = unsigned_member(summary, "files");
  std::uint64_t bytes = unsigned_member(summary, "bytes");
  ImportStatus reviewing{
      ImportStatus::Reviewing{scan_id, folder, files, bytes, millis_since_epoch(std::chrono::system_clock::now())}};
  if (take) {
    set_import_status(services, std::move(reviewing), owner);
  } else {
    set_owned_import_status(services, owner, std::move(reviewing));
  }
  auto created = import::create_server_job(*services.state->api, services.state->imports.store, scan_id);
  if (!created) {
    auto error = bridge::import_error_to_ui(created.error());
    set_owned_import_status(services, owner,
                            ImportStatus{ImportStatus::Problem{folder, error.message, scan_id, "review"}});
    return;
  }
  if (const auto* accepted = std::get_if<import::CreateJobOutcome::Accepted>(&created->value)) {
    tn::log::info(kBridge, "review: fits");
    nlohmann::ordered_json result{
        {"ok", true}, {"jobId", scan_id}, {"files", files}, {"bytes", bytes}, {"plan", accepted->plan}};
    set_owned_import_status(services, owner, ImportStatus{ImportStatus::Review{folder, summary, std::move(result)}});
    return;
  }
  const auto& refused = std::get<api::Refused>(created->value);
  tn::log::info(kBridge, "review: over the plan");
  {
    // A job the server took before (a run may be using it) stays; only a job that never reached
    // the server goes, with its temporary folder.
    auto db = services.state->imports.store.lock();
    auto job = db.load_job(scan_id);
    if (job && *job && !(*job)->server_job_id) {
      (void)db.delete_job(scan_id);
      std::error_code ignored;
      std::filesystem::remove_all(scan::job_temp_dir(scan_id), ignored);
    }
  }
  nlohmann::ordered_json result{{"ok", false},
                                {"needed", refused.needed},
                                {"available", refused.available},
                                {"plan", refused.plan},
                                {"message", refused.message}};
  set_owned_import_status(services, owner, ImportStatus{ImportStatus::Review{folder, summary, std::move(result)}});
}

bridge::Answer desktop_import_review(const bridge::Call& call, Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_scan_args);
  if (!args) return bridge::refuse_text(args.error());
  if (!bridge::is_job_id(args->scan_id)) return bridge::refuse(bridge::UiError::invalid());
  // A refusal would remove the job from under a run that is still using it.
  if (run_is_live(*services.state, args->scan_id)) {
    return bridge::refuse(bridge::UiError{"busy", std::string(kBusyMessage)});
  }
  std::string folder, skipped_json;
  std::uint64_t files = 0, bytes = 0;
  {
    auto db = services.state->imports.store.lock();
    auto job = db.load_job(args->scan_id);
    if (!job || !*job) {
      return bridge::refuse(bridge::UiError{"not_found", "That import was not found. Choose the folder again."});
    }
    folder = (*job)->root_name;
    skipped_json = (*job)->skipped_json;
    if (auto rows = db.load_files(args->scan_id)) {
      files = rows->size();
      for (const auto& row : *rows) bytes += row.size;
    }
  }
  auto skipped = import::parse_skipped(skipped_json);
  auto kinds = scan::skip_kinds(skipped ? *skipped : scan::Skipped{});
  auto summary = scan_summary(args->scan_id, files, bytes, kind_counts_json(kinds));
  auto active = std::make_shared<ActiveImport>(services.state->imports.active);
  runtime::worker_pool().submit([services, active, scan_id = args->scan_id, folder, summary]() mutable {
    const StatusOwner owner = new_status_owner();
    // A review that failed unexpectedly gives back the status it held.
    if (!runtime::run_guarded([&] { review_import(services, owner, /*take=*/true, scan_id, folder, summary); })) {
      put_back_import_status(services, owner);
    }
    active.reset();
  });
  return bridge::reply_null();
}

}  // namespace tn::app::imports
