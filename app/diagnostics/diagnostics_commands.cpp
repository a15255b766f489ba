/*
 * Builds the diagnostics text from the system, the web engine, the shared import store and the log
 * folder, and puts it on the clipboard; the page's command reaches it through the published
 * application handle.
 */
#include "app/diagnostics/diagnostics_commands.hpp"

#include "app/app_state.hpp"
#include "app/diagnostics/diagnostics.hpp"
#include "app/fatal.hpp"
#include "app/shared_state.hpp"
#include "app/startup.hpp"

namespace tn::app {

void copy_diagnostics(const shell::Application& app) {
  diagnostics::DiagnosticsParts parts;
  parts.os_line = diagnostics::os_line();
  parts.webview_version = shell::web_engine_version();
  // Before the application state exists the jobs part stays empty.
  if (auto state = shared_state().app()) parts.jobs_summary = diagnostics::jobs_summary(&state->imports.store);
  parts.log_tail = diagnostics::log_tail(log_dir());
  app.set_clipboard_text(diagnostics::diagnostics_text(parts));
}

void add_diagnostics_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_app_copy_diagnostics", [](const bridge::Call&, bridge::Services&) {
    // With no published handle nothing is copied, but the page still gets a null reply.
    if (auto app = app_handle()) copy_diagnostics(*app);
    return bridge::reply_null();
  });
}

}  // namespace tn::app
