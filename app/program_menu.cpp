#include "app/program_menu.hpp"

#include <glib.h>

#include <filesystem>

#include "app/diagnostics/diagnostics_commands.hpp"
#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/update/update.hpp"

namespace tn::app {

MenuActions menu_actions(const shell::Application& app) {
  // The menu lives as long as the application; a weak handle keeps it from holding it alive.
  auto weak = app.weak();
  MenuActions actions;
  actions.reload = [weak] {
    auto live = weak.lock();
    if (!live) return;
    auto main = live->window("main");
    if (!main) return;
    // Our own page stands in for the web application when it could not be reached: reloading it
    // means trying the web application again.
    if (auto url = main->url(); url && url->starts_with(std::string(shell::kLocalOrigin) + "/")) {
      main->load(web_origin() + "/");
    } else {
      main->evaluate_javascript("location.reload()");
    }
  };
  actions.open_help = [weak] {
    if (auto live = weak.lock()) live->open_uri(std::string(kHelpUrl));
  };
  actions.open_log_folder = [weak] {
    auto live = weak.lock();
    if (!live) return;
    std::error_code ignored;
    std::filesystem::create_directories(log_dir(), ignored);
    gchar* uri = g_filename_to_uri(log_dir().c_str(), nullptr, nullptr);
    if (uri == nullptr) return;
    live->open_uri(uri);
    g_free(uri);
  };
  actions.check_for_updates = [weak] {
    if (auto live = weak.lock()) update::check_for_updates_now(*live);
  };
  actions.copy_diagnostics = [weak] {
    if (auto live = weak.lock()) copy_diagnostics(*live);
  };
  return actions;
}

std::expected<void, std::string> set_program_menu(const shell::Application& app) {
  return shell::set_application_menu(
      app, app_menu(), [actions = menu_actions(app)](std::string_view id) { on_menu_event(id, actions); });
}

}  // namespace tn::app
