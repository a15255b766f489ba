/*
 * Turns one folder or ZIP scan into a stored job. It prepares the job's private temporary folder,
 * scans with a bounded hash worker count and the per-job file limit, and saves a successful result
 * under the store lock. A save failure is logged and returned beside the scan result rather than
 * in its place. Progress reports go through one shared throttle, and the callback swallows any
 * exception from the status update.
 */
#include "core/import/scan_to_job.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "core/import/import_records.hpp"
#include "core/log/log.hpp"

namespace tn::import {

unsigned hash_worker_count(unsigned reported) {
  // Zero means the count is unknown; otherwise 1 gives 2, 16 gives 8 and 6 stays 6.
  if (reported == 0) return 4;
  return std::clamp(reported, 2u, 8u);
}

unsigned hash_worker_count() { return hash_worker_count(std::thread::hardware_concurrency()); }

ScanToJobOutcome scan_to_job(const ScanRequest& request, const JobStore& store, std::stop_token stop,
                             const scan::ScanProgressFn& progress, const std::filesystem::path& temp_root) {
  // A folder that cannot be made shows up later as unreadable ZIP contents; the scan goes on.
  scan::make_private_folder(temp_root);
  std::filesystem::path job_temp = scan::job_temp_dir(temp_root, request.job_id);
  scan::make_private_folder(job_temp);

  scan::ScanOptions options;
  if (request.only) options.only = std::set<std::string>(request.only->begin(), request.only->end());
  options.max_files = scan::import_rules().max_files_per_job;

  ScanToJobOutcome outcome{scan::scan(request.path, job_temp, hash_worker_count(), stop, progress, options),
                           std::nullopt};
  if (outcome.result) {
    const scan::ScanResult& scanned = *outcome.result;
    // Only a successful scan is saved, and the store lock is held just for this insert.
    auto saved = store.lock().insert_scanned_job(request.job_id, request.path, scanned.root_name,
                                                 skipped_json(scanned.skipped), request.keep_root, scanned.items);
    if (!saved) {
      tn::log::error(kScanNotSaved, {{"job", request.job_id}, {"error", saved.error().text()}});
      outcome.save_error = saved.error();
    }
  }
  return outcome;
}

bool ScanProgressThrottle::admit() {
  std::lock_guard guard(lock_);
  auto now = clock_.now();
  // The gap is measured from the last passed report, not the last call: calls at 0, 150 and 210 ms
  // pass the first and third.
  if (last_ && now - *last_ < kGap) return false;
  last_ = now;
  return true;
}

ScanStatusChange scan_status_change(const scan::ScanProgress& report) {
  if (auto* finding = std::get_if<scan::ScanProgress::Finding>(&report.value)) {
    return {"finding", finding->found, std::nullopt, std::nullopt};
  }
  if (auto* checking = std::get_if<scan::ScanProgress::Checking>(&report.value)) {
    return {"checking", std::nullopt, checking->checked, checking->total};
  }
  // Only Done remains of the three alternatives, so it is read with std::get.
  const auto& done = std::get<scan::ScanProgress::Done>(report.value);
  return {"checking", std::nullopt, done.checked, done.total};
}

scan::ScanProgressFn report_scan_progress(const tn::runtime::Clock& clock,
                                          std::function<void(const scan::ScanProgress&)> pass_on) {
  // Shared by every copy of the callback, so hash workers calling at once pass through one
  // throttle.
  auto throttle = std::make_shared<ScanProgressThrottle>(clock);
  return [throttle, pass_on = std::move(pass_on)](const scan::ScanProgress& report) {
    try {
      if (throttle->admit()) pass_on(report);
    } catch (...) {
      // A status that cannot be shown must not end a scan.
    }
  };
}

}  // namespace tn::import
