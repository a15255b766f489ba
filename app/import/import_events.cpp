#include "app/import/import_events.hpp"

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

void emit_import_event(Services& services, const std::string& folder, std::string_view event,
                       const nlohmann::json& payload) {
  if (services.emit_to_main) {
    services.emit_to_main(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (event == import::kDoneEvent) {
    set_import_status(services, ImportStatus{ImportStatus::Done{folder, nlohmann::ordered_json(payload)}});
    return;
  }
  if (event != import::kProgressEvent) return;
  edit_import_status(services, [&](ImportStatus& status) {
    // Another job's run (one ended by a cancel while a new one started) must not write its counts
    // under this job.
    auto* importing = std::get_if<ImportStatus::Importing>(&status.value);
    if (importing == nullptr) return;
    auto job = payload.is_object() ? payload.find("jobId") : payload.end();
    if (job == payload.end() || !job->is_string() || job->get_ref<const std::string&>() != importing->job_id) return;
    bridge::apply_progress(status, payload);
  });
}

void AppImportSink::emit(std::string name, nlohmann::json payload) {
  emit_import_event(services_, folder_, name, payload);
}

bridge::Answer desktop_import_status(Services& services) {
  return bridge::reply(services.state->current_import_status().to_json());
}

}  // namespace tn::app::imports
