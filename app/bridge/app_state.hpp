#pragma once
// The program's main shared record, made once by the setup step and found by every command, task
// and handler; and the registry that holds one shared record per type for the program.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "app/bridge/import_status.hpp"
#include "core/api/api_client.hpp"
#include "core/import/run_control.hpp"

namespace tn::app {

struct AppState {
  explicit AppState(std::shared_ptr<api::ApiClient> client) : api(std::move(client)) {}

  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<std::atomic<bool>> usb_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> active_usb_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> active_imports = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One control per job started in this run of the program; a control whose run has ended is
  // marked stopped and stays until the job is started again.
  std::mutex run_controls_mutex;
  std::map<std::string, std::shared_ptr<import::RunControl>, std::less<>> run_controls;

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

// One shared record per type for the life of the program. Registering a second record of a type
// keeps the first and drops the second.
class ManagedState {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> record) {
    std::lock_guard lock(mutex_);
    return records_.try_emplace(std::type_index(typeid(T)), std::move(record)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(std::type_index(typeid(T)));
    return found == records_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> records_;
};

// The program's registry.
ManagedState& managed_state();

}  // namespace tn::app
