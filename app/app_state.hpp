#pragma once
// The program's main shared record, made once by the setup step and found by every command, task
// and handler (app/shared_state.hpp keeps it for the program): the API client and each area's
// own state.
#include <memory>

#include "app/import/import_state.hpp"
#include "app/usb/usb_state.hpp"
#include "core/api/api_client.hpp"
#include "core/import/job_store.hpp"

namespace tn::app {

struct AppState {
  AppState(std::shared_ptr<api::ApiClient> client, import::JobStore job_store)
      : api(std::move(client)), imports(std::move(job_store)) {}

  std::shared_ptr<api::ApiClient> api;
  imports::ImportState imports;
  usb::UsbState usb;
};

}  // namespace tn::app
