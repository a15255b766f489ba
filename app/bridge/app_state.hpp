#pragma once
// The program's main shared record, made once by the setup step and found by every command, task
// and handler (app/shared_state.hpp keeps it for the program).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bridge/import_status.hpp"
#include "core/api/api_client.hpp"

namespace tn::app {

struct AppState {
  explicit AppState(std::shared_ptr<api::ApiClient> client) : api(std::move(client)) {}

  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<std::atomic<bool>> usb_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> active_usb_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> active_imports = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex scan_stops_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> scan_stops;

  // Held only to read, replace or edit the value, never while an event is sent.
  std::mutex import_status_mutex;
  bridge::ImportStatus import_status;

  // Taken before import_status when both are needed.
  std::mutex too_many_offer_mutex;
  std::optional<bridge::ImportStatus> too_many_offer;

  bridge::ImportStatus current_import_status() {
    std::lock_guard lock(import_status_mutex);
    return import_status;
  }
};

}  // namespace tn::app
