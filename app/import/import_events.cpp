#include "app/import/import_events.hpp"

#include "app/import/import_event_json.hpp"
#include "core/import/import_records.hpp"

namespace tn::app::imports {

void emit_import_status(Services& services, const ImportStatus& status) {
  if (services.emit_to_main) services.emit_to_main("import:status", status.to_json().dump());
}

void set_import_status(Services& services, ImportStatus status) {
  ImportStatus copy = status;
  {
    std::lock_guard lock(services.state->import_status_mutex);
    services.state->import_status = std::move(status);
  }
  emit_import_status(services, copy);
}

void emit_import_event(Services& services, const std::string& folder, const import::ImportEvent& event) {
  const nlohmann::json payload = event_json(event);
  if (services.emit_to_main) services.emit_to_main(import::event_name(event), import::payload_text(payload));
  const auto* progress = std::get_if<import::ImportProgress>(&event);
  if (progress == nullptr) {
    set_import_status(services, ImportStatus{ImportStatus::Done{folder, nlohmann::ordered_json(payload)}});
    return;
  }
  edit_import_status(services, [&](ImportStatus& status) {
    // Another job's run (one ended by a cancel while a new one started) must not write its counts
    // under this job.
    auto* importing = std::get_if<ImportStatus::Importing>(&status.value);
    if (importing == nullptr || importing->job_id != progress->job_id) return;
    bridge::apply_progress(status, *progress);
  });
}

void AppImportSink::emit(import::ImportEvent event) { emit_import_event(services_, folder_, event); }

bridge::Answer desktop_import_status(Services& services) {
  return bridge::reply(services.state->current_import_status().to_json());
}

}  // namespace tn::app::imports
