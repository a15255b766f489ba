/*
 * Scans a chosen folder or ZIP file on a detached thread of its own and turns the outcome into the
 * import status. desktop_import_scan checks the path and the busy state, reconciles any stored
 * too-many offer with the requested part, registers the scan's stop source under a new scan id,
 * and claims the status as scanning with a new owner before the thread starts. On the thread,
 * scan_to_job feeds progress into that status and ends in a review, a problem, a too-many offer or
 * an empty status. The too-many offer is shared state under its own mutex: the scan command marks
 * parts started, and desktop_import_dismiss decides whether to show the offer again.
 */
#include "app/import/scan_command.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_state.hpp"
#include "app/import/import_event_json.hpp"
#include "app/import/import_events.hpp"
#include "app/import/review.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_actions.hpp"
#include "core/import/scan_to_job.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread.hpp"
#include "core/scan/skip_rules.hpp"
#include "core/scan/zip_scan.hpp"

namespace tn::app::imports {
namespace {

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};
// The scan thread's stack size: 2 MiB.
constexpr std::size_t kScanStack = 2 * 1024 * 1024;
constexpr std::string_view kScanThreadName = "tn-scan";

std::uint64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

std::string valid_text(std::string_view bytes) {
  // Invalid UTF-8 in a file name becomes replacement characters. GLib returns a new buffer, which
  // is copied and then freed with g_free.
  gchar* text = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(text);
  g_free(text);
  return out;
}

// A random UUID version 4, lower case with hyphens.
std::string new_scan_id() {
  // GLib returns a newly allocated string, which is copied and then freed.
  gchar* uuid = g_uuid_string_random();
  std::string id(uuid);
  g_free(uuid);
  return id;
}

// Runs `body` on a detached thread of its own with the scan's stack size; a thread that cannot be
// made is an unexpected failure.
void start_scan_thread(std::function<void()> body) {
  // The body ignores the thread's stop token; a scan is stopped through the ScanTask's own stop
  // source instead.
  auto thread = runtime::Thread::start(kScanThreadName, kScanStack,
                                       [body = std::move(body)](std::stop_token) mutable { body(); });
  if (!thread) throw std::system_error(thread.error().value(), std::generic_category(), "failed to spawn thread");
  // Detached, so nothing joins the thread; the task lives inside the body's lambda until the body
  // returns.
  thread->detach();
}

ImportStatus::Offer offer_of(const scan::ScanError& error) {
  ImportStatus::Offer offer;
  offer.files = error.files;
  offer.max_files = error.max_files;
  for (const auto& group : error.parts) offer.parts.push_back({group.names, group.files});
  for (const auto& group : error.too_big) offer.too_big.push_back({group.names, group.files});
  return offer;
}

// A scan's problem has no job id and no label, unlike a run's.
ImportStatus problem(const std::string& folder, std::string message) {
  return ImportStatus{ImportStatus::Problem{folder, std::move(message), std::nullopt, std::nullopt}};
}

}  // namespace

// "/a/designs" and "/a/designs/" both give "designs": the trailing slash leaves an empty file
// name, so the parent's name is used. "/" has neither a file name nor a relative path and gives
// "".
std::string last_component(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.has_filename()) return valid_text(p.filename().string());
  if (p.has_relative_path()) return valid_text(p.parent_path().filename().string());
  return "";
}

// With no lines, `word` fills both places in the first sentence. Otherwise the summary lines are
// joined with ", " after "It found:".
std::string no_designs_message(std::string_view word, const std::vector<std::string>& summary_lines) {
  if (summary_lines.empty()) {
    return fmt::format("There are no designs in that {0}. Choose the {0} that holds your design files.", word);
  }
  return fmt::format("Threadnest can't add any of the files in that {}. It found: {}.", word,
                     fmt::join(summary_lines, ", "));
}

namespace {

// A report of the scanner edits the `scanning` status, while the scan still holds it.
void show_scan_progress(Services& services, StatusOwner owner, const scan::ScanProgress& report) {
  auto change = import::scan_status_change(report);
  edit_owned_import_status(services, owner, [&](ImportStatus& status) {
    auto* scanning = std::get_if<ImportStatus::Scanning>(&status.value);
    // Reports that come in after the status has left scanning change nothing.
    if (scanning == nullptr) return;
    scanning->phase = std::string(change.phase);
    // Each count changes only when the report carries it; the phase always changes.
    if (change.found) scanning->found = *change.found;
    if (change.checked) scanning->checked = *change.checked;
    if (change.total) scanning->total = *change.total;
  });
}

}  // namespace

void scan_to_job(ScanTask task) {
  Services& services = task.services;
  auto progress = import::report_scan_progress(runtime::system_sleeper(),
                                               [&services, owner = task.owner](const scan::ScanProgress& report) {
                                                 show_scan_progress(services, owner, report);
                                               });
  import::ScanRequest request{task.scan_id, task.path, task.only, task.keep_root};
  // Stores the scanned files as a job under the scan id, stopping early when task.stop is asked to
  // stop.
  auto outcome = import::scan_to_job(request, services.state->imports.store, task.stop.get_token(), progress);

  if (outcome.result && !outcome.result->items.empty()) {
    if (outcome.save_error) {
      // Files were found but the job couldn't be saved, so there is nothing to review and the
      // problem is shown instead.
      set_owned_import_status(services, task.owner, problem(task.folder, std::string(kNotSavedMessage)));
      return;
    }
    const auto& scanned = *outcome.result;
    tn::log::info(kBridge, "scan finished", {{"files", static_cast<std::uint64_t>(scanned.items.size())}});
    ScanSummary summary{task.scan_id, scanned.items.size(), scanned.total_bytes, scan::skip_kinds(scanned.skipped)};
    // The scan's owner is passed on, so the review holds the status the scan held.
    review_import(services, task.owner, /*take=*/false, task.folder, summary);
    return;
  }

  import::remove_temp_folder(task.scan_id);
  if (outcome.result) {
    // Nothing was kept: no job is left behind for it.
    if (!outcome.save_error) {
      auto db = services.state->imports.store.lock();
      import::discard_job(db, task.scan_id);
    }
    std::vector<std::string> lines;
    for (auto line : scan::skip_summary_lines(outcome.result->skipped.by_kind)) lines.push_back(line);
    set_owned_import_status(services, task.owner,
                            problem(task.folder, no_designs_message(task.is_zip ? "ZIP file" : "folder", lines)));
    return;
  }
  const scan::ScanError& error = outcome.result.error();
  switch (error.kind) {
    // The offer is stored with no part started before the status shows it, so a part's scan can be
    // checked against it.
    case scan::ScanError::Kind::TooMany: {
      auto offer = offer_of(error);
      tn::log::info(kBridge, "scan: too many files for one import",
                    {{"files", offer.files}, {"parts", static_cast<std::uint64_t>(offer.parts.size())}});
      ImportStatus::TooMany record{task.folder, valid_text(task.path), offer,
                                   std::vector<bool>(offer.parts.size(), false)};
      {
        std::lock_guard lock(services.state->imports.too_many_offer_mutex);
        services.state->imports.too_many_offer = ImportStatus{record};
      }
      set_owned_import_status(services, task.owner, ImportStatus{std::move(record)});
      return;
    }
    // A stopped scan clears the status, without a problem.
    case scan::ScanError::Kind::Stopped:
      tn::log::warn(kBridge, "scan stopped", {{"error", "the scan was stopped"}});
      set_owned_import_status(services, task.owner, ImportStatus{});
      return;
    case scan::ScanError::Kind::CannotOpen:
      tn::log::warn(kBridge, "scan stopped", {{"error", "that folder couldn't be opened"}});
      set_owned_import_status(services, task.owner, problem(task.folder, "that folder couldn't be opened"));
      return;
  }
}

bridge::Answer desktop_import_scan(const bridge::Call& call, Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_path_args);
  if (!args) return bridge::refuse_text(args.error());
  std::filesystem::path path(args->path);
  if (!path.is_absolute()) return bridge::refuse(bridge::UiError::invalid());
  std::error_code ec;
  // The error code keeps an unreadable path from throwing; such a path simply counts as not a
  // folder.
  bool is_folder = std::filesystem::is_directory(path, ec);
  bool is_zip = !is_folder && scan::is_zip_path(path);
  if (!is_folder && !is_zip) {
    return bridge::refuse(bridge::UiError{"not_found", "That folder or ZIP file couldn't be opened."});
  }
  auto& state = *services.state;
  if (state.imports.current_status().busy()) return bridge::refuse(bridge::UiError{"busy", std::string(kBusyMessage)});
  {
    // Without an offer, a part scan is refused. A whole scan drops any stored offer. A part scan
    // must name the offered path and exactly one part's groups; that part is marked started before
    // the scan begins.
    std::lock_guard lock(state.imports.too_many_offer_mutex);
    auto* record = state.imports.too_many_offer
                       ? std::get_if<ImportStatus::TooMany>(&state.imports.too_many_offer->value)
                       : nullptr;
    if (record == nullptr) {
      if (args->only) return bridge::refuse(bridge::UiError::invalid());
    } else if (!args->only) {
      state.imports.too_many_offer.reset();
    } else {
      if (record->path != args->path) return bridge::refuse(bridge::UiError::invalid());
      std::size_t part = 0;
      while (part < record->offer.parts.size() && record->offer.parts[part].groups != *args->only) ++part;
      if (part == record->offer.parts.size()) return bridge::refuse(bridge::UiError::invalid());
      record->started[part] = true;
    }
  }

  ScanTask task;
  task.services = services;
  task.owner = new_status_owner();
  task.scan_id = new_scan_id();
  task.path = args->path;
  task.folder = last_component(args->path);
  // Read before args->only is moved from below.
  task.keep_root = args->only.has_value();
  task.only = std::move(args->only);
  task.is_zip = is_zip;
  {
    std::lock_guard lock(state.imports.scan_stops_mutex);
    // Registered before the thread exists, so a cancel sent under the returned id can reach the
    // scan from its start.
    state.imports.scan_stops[task.scan_id] = task.stop;
  }
  // Kept here because the task is moved into the thread.
  std::string scan_id = task.scan_id;
  const StatusOwner owner = task.owner;
  set_import_status(
      services, ImportStatus{ImportStatus::Scanning{scan_id, task.folder, "finding", 0, 0, 0, now_millis()}}, owner);
  tn::log::info(kBridge, "scan started");
  try {
    start_scan_thread([task = std::move(task)]() mutable {
      // Copied out before scan_to_job takes the task, so the fallback below can still name the
      // owner.
      Services services = task.services;
      const StatusOwner owner = task.owner;
      // A scan that failed unexpectedly gives back the status it held, so that the next scan is
      // not refused as busy.
      if (!runtime::run_guarded([&] { scan_to_job(std::move(task)); })) put_back_import_status(services, owner);
    });
  } catch (...) {
    // No thread: the scan never began. Its status goes back before the failure ends the program.
    {
      std::lock_guard lock(state.imports.scan_stops_mutex);
      state.imports.scan_stops.erase(scan_id);
    }
    put_back_import_status(services, owner);
    // Rethrown once the stop source and the status are given back.
    throw;
  }
  return bridge::reply(nlohmann::json{{"scanId", scan_id}});
}

// Dismisses what the status shows. The offer mutex is taken before the status mutex.
bridge::Answer desktop_import_dismiss(Services& services) {
  auto& state = *services.state;
  // Does nothing while a scan or run is busy.
  if (state.imports.current_status().busy()) return bridge::reply_null();
  ImportStatus next;
  {
    std::lock_guard offer_lock(state.imports.too_many_offer_mutex);
    bool showing_offer = false;
    {
      std::lock_guard status_lock(state.imports.status_mutex);
      showing_offer = std::holds_alternative<ImportStatus::TooMany>(state.imports.status.value);
    }
    auto* record = state.imports.too_many_offer
                       ? std::get_if<ImportStatus::TooMany>(&state.imports.too_many_offer->value)
                       : nullptr;
    bool parts_left =
        record != nullptr && std::find(record->started.begin(), record->started.end(), false) != record->started.end();
    // Dismissing a part's review or problem brings the offer back while a part is still unstarted;
    // dismissing the offer itself, or one with every part started, drops it. For example, with
    // started {true, false} and a problem showing, the offer returns.
    if (record != nullptr && !showing_offer && parts_left) {
      next = *state.imports.too_many_offer;
    } else {
      state.imports.too_many_offer.reset();
    }
  }
  // Set with no owner, so any scan's or run's later owned write is dropped.
  set_import_status(services, std::move(next));
  return bridge::reply_null();
}

}  // namespace tn::app::imports
