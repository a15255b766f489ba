#pragma once
// The program's main shared record, made once by the setup step and found by every command, task
// and handler (app/shared_state.hpp keeps it for the program).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/bridge/import_status.hpp"
#include "app/usb/usb_list_cache.hpp"
#include "core/api/api_client.hpp"
#include "core/drive/drive_backend.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_control.hpp"

namespace tn::app {

// One run of an import job started from the page: its pause flag and the source of its stop.
// Copies share both; a run that has ended has its stop requested.
struct ImportRun {
  std::shared_ptr<import::RunControl> control = std::make_shared<import::RunControl>();
  std::stop_source stop;

  bool stopped() const { return stop.stop_requested(); }
};

struct AppState {
  AppState(std::shared_ptr<api::ApiClient> client, import::JobStore job_store)
      : api(std::move(client)), store(std::move(job_store)) {}

  std::shared_ptr<api::ApiClient> api;
  import::JobStore store;
  std::stop_source usb_stop;
  std::shared_ptr<std::atomic<std::uint64_t>> active_usb_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> active_imports = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One entry per job started in this run of the program; an entry whose run has ended is
  // stopped and stays until the job is started again.
  std::mutex run_controls_mutex;
  std::map<std::string, ImportRun, std::less<>> run_controls;

  // The drive backend; the USB commands and the USB load reach the disks through it, each with
  // a handle of its own. Set once by the setup step (none until it is).
  std::shared_ptr<drive::DriveBackend> drives;
  // The USB plan leaves its fetched list here and a load with the same drive, profile and
  // selection takes it. Held only to look at, take or replace the entry, never across a fetch.
  std::mutex usb_list_cache_mutex;
  std::optional<usb::UsbListCache> usb_list_cache;
  // Sweeps a drive's hidden system files after a load; none: the load ends without a sweep.
  std::function<void(const std::filesystem::path& root)> sweep_drive_root;

  std::mutex scan_stops_mutex;
  std::map<std::string, std::stop_source, std::less<>> scan_stops;

  // Held only to read, replace or edit the value, never while an event is sent.
  std::mutex import_status_mutex;
  bridge::ImportStatus import_status;
  // The scan, review or run whose status it is (app/import/import_events.hpp); 0: nobody's.
  std::uint64_t import_status_owner = 0;

  // Taken before import_status when both are needed.
  std::mutex too_many_offer_mutex;
  std::optional<bridge::ImportStatus> too_many_offer;

  bridge::ImportStatus current_import_status() {
    std::lock_guard lock(import_status_mutex);
    return import_status;
  }
};

}  // namespace tn::app
