#pragma once
// The page's diagnostics command, desktop_app_copy_diagnostics, and the copy it shares with the
// menu item.
#include "app/bridge/dispatcher.hpp"
#include "shell/application.hpp"

namespace tn::app {

// Builds the diagnostics text and puts it on the clipboard (main thread). Never fails.
void copy_diagnostics(const shell::Application& app);

void add_diagnostics_commands(bridge::Bodies& bodies);

}  // namespace tn::app
