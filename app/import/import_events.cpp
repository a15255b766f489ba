/*
 * Keeps the one import status behind status_mutex and sends every change to the page as a copy,
 * after the lock is released. Owner ids from new_status_owner decide who may still write:
 * set_import_status hands the status to a new owner, the owned setters and edits act only for the
 * current one, and reset leaves the owner unchanged. The run's sink sends each event to the page
 * before folding it into the status.
 */
#include "app/import/import_events.hpp"

#include <atomic>

#include "app/app_state.hpp"
#include "app/import/import_event_json.hpp"
#include "app/page_events.hpp"
#include "core/import/import_records.hpp"

namespace tn::app::imports {

StatusOwner new_status_owner() {
  // Ids start above kNobody and only increase, so a fresh owner differs from nobody and from every
  // earlier holder until the 64-bit counter wraps.
  static std::atomic<StatusOwner> next{kNobody + 1};
  return next.fetch_add(1);
}

ImportState& import_state(Services& services) { return services.state->imports; }

void emit_import_status(Services& services, const ImportStatus& status) {
  // Without an emit_to_main callback the change is still stored but nothing is sent.
  if (services.emit_to_main) services.emit_to_main(events::kImportStatus, status.to_json().dump());
}

void set_import_status(Services& services, ImportStatus status, StatusOwner owner) {
  // The copy is taken before the status is moved into the state, so the value sent is the one
  // stored even if another thread replaces it once the lock drops.
  ImportStatus copy = status;
  {
    std::lock_guard lock(services.state->imports.status_mutex);
    services.state->imports.status = std::move(status);
    services.state->imports.status_owner = owner;
  }
  emit_import_status(services, copy);
}

bool set_owned_import_status(Services& services, StatusOwner owner, ImportStatus status) {
  ImportStatus copy = status;
  {
    std::lock_guard lock(services.state->imports.status_mutex);
    if (services.state->imports.status_owner != owner) return false;
    services.state->imports.status = std::move(status);
  }
  emit_import_status(services, copy);
  return true;
}

void reset_import_status(Services& services, ImportStatus status) {
  ImportStatus copy = status;
  {
    std::lock_guard lock(services.state->imports.status_mutex);
    services.state->imports.status = std::move(status);
  }
  emit_import_status(services, copy);
}

void put_back_import_status(Services& services, StatusOwner owner) noexcept {
  try {
    set_owned_import_status(services, owner, ImportStatus{});
  } catch (...) {
    // The status is back already; only sending it failed, and the page asks again when it needs to.
  }
}

void emit_import_event(Services& services, const std::string& folder, const import::ImportEvent& event,
                       StatusOwner owner) {
  const nlohmann::json payload = event_json(event);
  if (services.emit_to_main) services.emit_to_main(events::name_of(event), import::payload_text(payload));
  const auto* progress = std::get_if<import::ImportProgress>(&event);
  if (progress == nullptr) {
    // The end event's payload, converted to ordered JSON, becomes the done result; it is stored
    // only while this run still holds the status.
    set_owned_import_status(services, owner, ImportStatus{ImportStatus::Done{folder, nlohmann::ordered_json(payload)}});
    return;
  }
  edit_owned_import_status(services, owner, [&](ImportStatus& status) {
    // Another job's run (one ended by a cancel while a new one started) must not write its counts
    // under this job.
    auto* importing = std::get_if<ImportStatus::Importing>(&status.value);
    if (importing == nullptr || importing->job_id != progress->job_id) return;
    apply_progress(status, *progress);
  });
}

void AppImportSink::emit(import::ImportEvent event) { emit_import_event(services_, folder_, event, owner_); }

bridge::Answer desktop_import_status(Services& services) {
  return bridge::reply(services.state->imports.current_status().to_json());
}

}  // namespace tn::app::imports
