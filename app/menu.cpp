/*
 * Builds the program's menu bar and sends the program's own items to the actions the caller
 * supplies; the standard items are left to the shell.
 */
#include "app/menu.hpp"

namespace tn::app {

std::vector<shell::Submenu> app_menu() {
  using Item = shell::MenuItem;
  using Kind = shell::MenuItem::Kind;
  // Only the custom items' ids ("reload", "help", "updates", "logs", "diagnostics") come back
  // through on_menu_event.
  return {
      {"File", {Item::standard(Kind::CloseWindow, "Close"), Item::standard(Kind::Quit, "Quit Threadnest")}},
      {"Edit",
       {Item::standard(Kind::Undo), Item::standard(Kind::Redo), Item::separator(), Item::standard(Kind::Cut),
        Item::standard(Kind::Copy), Item::standard(Kind::Paste), Item::standard(Kind::SelectAll)}},
      {"View", {Item::custom("reload", "Reload", "CmdOrCtrl+R"), Item::standard(Kind::FullScreen)}},
      {"Help",
       {Item::custom("help", "Threadnest Help"), Item::custom("updates", "Check for updates"), Item::separator(),
        Item::custom("logs", "Open log folder"), Item::custom("diagnostics", "Copy diagnostics")}},
  };
}

void on_menu_event(std::string_view id, const MenuActions& actions) {
  const std::function<void()>* action = nullptr;
  if (id == "reload") action = &actions.reload;
  if (id == "help") action = &actions.open_help;
  if (id == "logs") action = &actions.open_log_folder;
  if (id == "updates") action = &actions.check_for_updates;
  if (id == "diagnostics") action = &actions.copy_diagnostics;
  // An unknown id, or an action left empty, does nothing.
  if (action != nullptr && *action) (*action)();
}

}  // namespace tn::app
