#pragma once
// The one import status the page shows, and how the events of adding designs reach the page:
// every change of the status is sent as "import:status" after its lock is released, and an import
// run's own events go to the page before the status they change.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/bridge/dispatcher.hpp"
#include "app/import/import_state.hpp"
#include "app/import/import_status.hpp"
#include "core/import/import_event_sink.hpp"

namespace tn::app::imports {

using bridge::Services;

// Whose the status is: the scan, review or run that set it last. Work that has ended, or was
// cancelled and replaced by other work, must not write over what the page shows now, so such
// work writes only while it still holds the status. A cancel clears what the page shows and
// leaves the status with its holder, which still ends it.
using StatusOwner = std::uint64_t;
inline constexpr StatusOwner kNobody = 0;
// A new holder, for work that is about to set the status.
StatusOwner new_status_owner();

// Sends the status to the page as "import:status"; a failure to send is ignored.
void emit_import_status(Services& services, const ImportStatus& status);
// Replaces the remembered status, then sends it; the status is `owner`'s from then on.
void set_import_status(Services& services, ImportStatus status, StatusOwner owner = kNobody);
// The same only while `owner` holds the status; false (nothing changed, nothing sent) otherwise.
bool set_owned_import_status(Services& services, StatusOwner owner, ImportStatus status);
// Replaces the remembered status, then sends it, and leaves it with its holder.
void reset_import_status(Services& services, ImportStatus status);
// Puts the status back to `idle` after work that held it ended by an unexpected failure, so
// that the next command finds nothing busy; nothing when another holder has it. Never throws.
void put_back_import_status(Services& services, StatusOwner owner) noexcept;

// The import commands' state in the program's shared record.
ImportState& import_state(Services& services);

// Edits the remembered status under its lock with `edit` (which looks at the kind itself), then
// sends a copy of the whole status, changed or not.
template <class Edit>
void edit_import_status(Services& services, Edit&& edit) {
  ImportState& state = import_state(services);
  ImportStatus copy;
  {
    std::lock_guard lock(state.status_mutex);
    edit(state.status);
    copy = state.status;
  }
  emit_import_status(services, copy);
}

// The same, with the edit made only while `owner` holds the status.
template <class Edit>
void edit_owned_import_status(Services& services, StatusOwner owner, Edit&& edit) {
  ImportState& state = import_state(services);
  edit_import_status(services, [&](ImportStatus& status) {
    if (state.status_owner == owner) edit(status);
  });
}

// What an import run reports: the event goes to the page first; then, while the run (`owner`)
// holds the status, the run's end makes it `done` (with the run's `folder`) and a progress report
// edits an `importing` status of the same job, which is sent again either way.
void emit_import_event(Services& services, const std::string& folder, const import::ImportEvent& event,
                       StatusOwner owner = kNobody);

// The sink an import run reports through.
class AppImportSink final : public import::ImportEventSink {
 public:
  AppImportSink(Services services, std::string folder, StatusOwner owner = kNobody)
      : services_(std::move(services)), folder_(std::move(folder)), owner_(owner) {}
  void emit(import::ImportEvent event) override;

 private:
  Services services_;
  std::string folder_;
  StatusOwner owner_;
};

// desktop_import_status: the current status.
bridge::Answer desktop_import_status(Services& services);

}  // namespace tn::app::imports
