#pragma once
// The one import status the page shows, and how the events of adding designs reach the page:
// every change of the status is sent as "import:status" after its lock is released, and an import
// run's own events go to the page before the status they change.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"
#include "core/import/import_event_sink.hpp"

namespace tn::app::imports {

using bridge::ImportStatus;
using bridge::Services;

// Sends the status to the page as "import:status"; a failure to send is ignored.
void emit_import_status(Services& services, const ImportStatus& status);
// Replaces the remembered status, then sends it.
void set_import_status(Services& services, ImportStatus status);

// Edits the remembered status under its lock with `edit` (which looks at the kind itself), then
// sends a copy of the whole status, changed or not.
template <class Edit>
void edit_import_status(Services& services, Edit&& edit) {
  ImportStatus copy;
  {
    std::lock_guard lock(services.state->import_status_mutex);
    edit(services.state->import_status);
    copy = services.state->import_status;
  }
  emit_import_status(services, copy);
}

// What an import run reports: the event goes to the page first; then the run's end makes the
// status `done` (with the run's `folder`) and a progress report edits an `importing` status of
// the same job, which is sent again either way.
void emit_import_event(Services& services, const std::string& folder, const import::ImportEvent& event);

// The sink an import run reports through.
class AppImportSink final : public import::ImportEventSink {
 public:
  AppImportSink(Services services, std::string folder) : services_(std::move(services)), folder_(std::move(folder)) {}
  void emit(import::ImportEvent event) override;

 private:
  Services services_;
  std::string folder_;
};

// desktop_import_status: the current status.
bridge::Answer desktop_import_status(Services& services);

}  // namespace tn::app::imports
