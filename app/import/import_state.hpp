#pragma once
// What the import commands keep between calls: the job store, the runs started in this run of
// the program, the scans in flight and the one status the page is shown.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/import/import_status.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_control.hpp"

namespace tn::app::imports {

// One run of an import job started from the page: its pause flag and the source of its stop.
// Copies share both; a run that has ended has its stop requested.
struct ImportRun {
  std::shared_ptr<import::RunControl> control = std::make_shared<import::RunControl>();
  std::stop_source stop;

  bool stopped() const { return stop.stop_requested(); }
};

struct ImportState {
  explicit ImportState(import::JobStore job_store) : store(std::move(job_store)) {}

  import::JobStore store;
  // Import runs and scans under way; the program asks before it quits while any is.
  std::shared_ptr<std::atomic<std::uint64_t>> active = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One entry per job started in this run of the program; an entry whose run has ended is
  // stopped and stays until the job is started again.
  std::mutex run_controls_mutex;
  std::map<std::string, ImportRun, std::less<>> run_controls;

  std::mutex scan_stops_mutex;
  std::map<std::string, std::stop_source, std::less<>> scan_stops;

  // Held only to read, replace or edit the value, never while an event is sent.
  std::mutex status_mutex;
  ImportStatus status;
  // The scan, review or run whose status it is (app/import/import_events.hpp); 0: nobody's.
  std::uint64_t status_owner = 0;

  // Taken before status_mutex when both are needed.
  std::mutex too_many_offer_mutex;
  std::optional<ImportStatus> too_many_offer;

  ImportStatus current_status() {
    std::lock_guard lock(status_mutex);
    return status;
  }
};

}  // namespace tn::app::imports
