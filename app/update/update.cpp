/*
 * Adapts the update flow to the desktop program: the flow runs on detached threads, and each thing
 * it asks of windows, dialogs or saved window states is posted to the main thread through
 * on_main_thread and waited for. update_state builds the flow once and keeps it in the shared
 * state, where later calls find it. The UI object holds only a weak application handle, so a flow
 * that outlives the application gets fallback answers.
 */
#include "app/update/update.hpp"

#include "app/shared_state.hpp"

#include <future>

#include "app/app_state.hpp"
#include "app/configuration.hpp"
#include "app/deployment.hpp"
#include "core/update/http_fetcher.hpp"
#include "core/update/program_installer.hpp"
#include "core/version.hpp"
#include "shell/failure.hpp"
#include "shell/launcher_entry.hpp"

namespace tn::app::update {
namespace {

using tn::update::MessageKind;

// Runs `work` on the main thread and waits for the value it hands to its promise; `fallback`
// when the loop no longer takes work.
template <class T>
T on_main_thread(const shell::WeakApplication& weak, T fallback,
                 std::function<void(const shell::Application&, std::shared_ptr<std::promise<T>>)> work) {
  // The application is gone: nothing is posted and the fallback is the answer.
  auto app = weak.lock();
  if (!app) return fallback;
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  if (!app->post([app = *app, done, work = std::move(work)] { work(app, done); })) return fallback;
  // Dropped unanswered (the loop ended first): the fallback.
  try {
    // Blocks the calling thread until `work` sets the promise; dialogs set it from their close
    // callback, so this waits for the user. Called on the main thread it would wait for a task
    // that thread can never run.
    return future.get();
  } catch (const std::future_error&) {
    // A std::future_error here means a broken promise: the posted task was destroyed without
    // setting a value.
    return fallback;
  }
}

shell::DialogSpec::Kind dialog_kind(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return shell::DialogSpec::Kind::Info;
    case MessageKind::Warning: return shell::DialogSpec::Kind::Warning;
    case MessageKind::Error: return shell::DialogSpec::Kind::Error;
  }
  // Reached only for a value outside the three enumerators.
  return shell::DialogSpec::Kind::Info;
}

// Carries the flow; registered once in the program's registry.
}  // namespace

std::string download_title(std::uint64_t percent) {
  // For example 42 gives "Threadnest · Downloading the new version (42%)".
  return "Threadnest \u00b7 Downloading the new version (" + std::to_string(percent) + "%)";
}

void GtkUpdateUi::show_download_progress(std::optional<std::uint64_t> percent) {
  std::string title = percent ? download_title(*percent) : std::string(kProductName);
  std::optional<double> progress;
  // The launcher takes a fraction, so 42 percent becomes 0.42; with no percent, no progress is
  // passed and the title is the plain product name.
  if (percent) progress = static_cast<double>(*percent) / 100.0;
  on_main_thread<bool>(app_, false,
                       [title, progress](const shell::Application& app, std::shared_ptr<std::promise<bool>> done) {
                         // The progress bar first, then the title, as long as window `main` is there.
                         if (auto main = app.window("main")) {
                           shell::set_launcher_progress(app, desktop_file_id(), progress);
                           main->set_title(title);
                         }
                         // Set even without window `main`, so the waiting flow thread is always
                         // released.
                         done->set_value(true);
                       });
}

void GtkUpdateUi::show_message(std::string_view title, std::string_view text, MessageKind kind) {
  shell::DialogSpec dialog{std::string(title), std::string(text), dialog_kind(kind), "OK", std::nullopt, "main"};
  on_main_thread<bool>(app_, false, [dialog](const shell::Application& app, std::shared_ptr<std::promise<bool>> done) {
    app.message_dialog(dialog, [done](bool) { done->set_value(true); });
  });
}

bool GtkUpdateUi::ask(std::string_view title, std::string_view text, std::string_view yes, std::string_view no) {
  shell::DialogSpec dialog{std::string(title), std::string(text), shell::DialogSpec::Kind::Info,
                           std::string(yes),   std::string(no),   "main"};
  // A loop that no longer takes work answers false, the same as declining.
  return on_main_thread<bool>(app_, false,
                              [dialog](const shell::Application& app, std::shared_ptr<std::promise<bool>> done) {
                                app.message_dialog(dialog, [done](bool confirmed) { done->set_value(confirmed); });
                              });
}

std::optional<std::string> busy_job_kind() {
  auto state = shared_state().app();
  if (!state) return std::nullopt;
  bool importing = false;
  {
    std::lock_guard lock(state->imports.status_mutex);
    // The status is read under its mutex; the atomic counter below is checked too, so either sign
    // of an import counts.
    importing = state->imports.status.busy();
  }
  importing = importing || state->imports.active->load() != 0;
  // Imports are reported ahead of USB jobs when both run.
  if (importing) return "import";
  if (state->usb.active_jobs->load() != 0) return "usb";
  return std::nullopt;
}

std::shared_ptr<tn::update::UpdateFlow> update_state(const shell::Application& app) {
  // Once a flow is kept, every later call returns it and builds nothing.
  if (auto flow = shared_state().update()) return flow;
  tn::update::UpdateFlowSeams seams;
  // The updater is made only when the flow asks for it, so it uses the API connection's HTTP
  // client if the app state has one by then, else the shipped client.
  seams.make_updater = [] {
    std::shared_ptr<const http::HttpClient> http;
    if (auto state = shared_state().app(); state && state->api) http = state->api->connection().http;
    if (!http) http = http::HttpClient::build_shipped();
    tn::update::UpdaterConfig config{update_endpoint(), std::string(update_public_key()), std::string(kVersion)};
    config.require_signed_version = update_requires_signed_version();
    return tn::update::Updater::make(config, std::make_shared<tn::update::HttpUpdateFetcher>(http));
  };
  seams.ui = std::make_shared<GtkUpdateUi>(app.weak());
  tn::update::ProgramInstallerSeams installer;
  installer.program = tn::update::running_program();
  installer.args = tn::update::running_arguments();
  // Window states are saved on the main thread before the restart, and the installer waits for
  // that.
  installer.before_restart = [weak = app.weak()] {
    on_main_thread<bool>(weak, false, [](const shell::Application& live, std::shared_ptr<std::promise<bool>> done) {
      live.save_window_states();
      done->set_value(true);
    });
  };
  seams.installer = std::make_shared<tn::update::ProgramInstaller>(std::move(installer));
  seams.busy_job_kind = busy_job_kind;
  seams.running_version = std::string(kVersion);
  seams.download_host = std::string(kDownloadHost);
  // Another thread may have kept one first; that one is used.
  return shared_state().keep_update(std::make_shared<tn::update::UpdateFlow>(std::move(seams)));
}

void check_for_updates_now(const shell::Application& app) {
  auto flow = update_state(app);
  shell::spawn_detached([flow] { flow->check_for_update(true); });
}

void spawn_auto_update_loop(const shell::Application& app) {
  auto flow = update_state(app);
  shell::spawn_detached([flow] { flow->auto_update_loop({}); });
}

}  // namespace tn::app::update
