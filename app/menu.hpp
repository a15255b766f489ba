#pragma once
// The program's menu bar: File, Edit, View and Help, and the handler of the program's own items.
#include <functional>
#include <string_view>
#include <vector>

#include "shell/menu.hpp"

namespace tn::app {

// The maker's help page, opened in the user's browser.
inline constexpr std::string_view kHelpUrl = "https://threadnest.site/help/";

std::vector<shell::Submenu> app_menu();

// What the program's items do; each is called on the main thread.
struct MenuActions {
  std::function<void()> reload;  // the main window's page, when the window exists
  std::function<void()> open_help;
  std::function<void()> open_log_folder;
  std::function<void()> check_for_updates;
  std::function<void()> copy_diagnostics;
};

// Acts on one chosen item; ids are compared exactly and unknown ones ignored.
void on_menu_event(std::string_view id, const MenuActions& actions);

}  // namespace tn::app
