#pragma once
// What the scan command's thread does with one scan: make the job's private temporary folder,
// scan with the machine's hash workers and the job size limit, and store a successful result as
// a job in review. Also the throttle that keeps progress reports to the page at five a second.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/job_store.hpp"
#include "core/runtime/clock.hpp"
#include "core/scan/folder_scan.hpp"
#include "core/scan/temp_folders.hpp"

namespace tn::import {

// The processor count limited to 2..8; 4 when the system reports none.
unsigned hash_worker_count(unsigned reported);
unsigned hash_worker_count();

struct ScanRequest {
  std::string job_id;                            // the new job's client job id
  std::string path;                              // the chosen folder or ZIP file
  std::optional<std::vector<std::string>> only;  // the names of one part of a big folder
  bool keep_root = false;
};

struct ScanToJobOutcome {
  std::expected<scan::ScanResult, scan::ScanError> result;
  // Set when the scan succeeded but the job could not be stored (logged as kScanNotSaved); the
  // caller still shows the result.
  std::optional<StoreError> save_error;
};

inline constexpr std::string_view kScanNotSaved = "scan could not be saved";

// `temp_root` is the program's private temporary folder (the job folder goes inside it).
ScanToJobOutcome scan_to_job(const ScanRequest& request, const JobStore& store, std::stop_token stop,
                             const scan::ScanProgressFn& progress,
                             const std::filesystem::path& temp_root = scan::private_temp_dir());

// Passes a report on only when 200 ms have passed since the last one it passed (the first always
// passes; the final Done may be dropped too). Safe to call from the hash workers at once.
class ScanProgressThrottle {
 public:
  static constexpr std::chrono::milliseconds kGap{200};
  explicit ScanProgressThrottle(const tn::runtime::Clock& clock) : clock_(clock) {}
  bool admit();

 private:
  const tn::runtime::Clock& clock_;
  std::mutex lock_;
  std::optional<tn::runtime::Clock::time_point> last_;
};

// What a passed report changes in an import status that is scanning: Finding sets the phase
// "finding" and `found`; Checking and Done set "checking", `checked` and `total`.
struct ScanStatusChange {
  std::string_view phase;
  std::optional<std::uint64_t> found;
  std::optional<std::uint64_t> checked;
  std::optional<std::uint64_t> total;
  bool operator==(const ScanStatusChange&) const = default;
};
ScanStatusChange scan_status_change(const scan::ScanProgress& report);

// The progress callback for scan: throttled, then handed to `pass_on` (which updates the
// status and emits it). Nothing it does ever fails the scan.
scan::ScanProgressFn report_scan_progress(const tn::runtime::Clock& clock,
                                          std::function<void(const scan::ScanProgress&)> pass_on);

}  // namespace tn::import
