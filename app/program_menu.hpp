#pragma once
// The setup step's menu: the menu bar with the program's actions behind its own items.
#include <expected>
#include <string>

#include "app/menu.hpp"
#include "shell/application.hpp"

namespace tn::app {

// What each of the program's items does in `app`.
MenuActions menu_actions(const shell::Application& app);

// Sets the menu bar and its handler; an error when the menu cannot be made.
std::expected<void, std::string> set_program_menu(const shell::Application& app);

}  // namespace tn::app
