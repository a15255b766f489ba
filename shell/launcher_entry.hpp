#pragma once
// The progress that docks and task bars show on the program's launcher: the launcher entry signal
// (com.canonical.Unity.LauncherEntry "Update") on the session bus, keyed by the program's desktop
// entry. GTK 3 has no window-level progress of its own; this is what desktops read.
#include <optional>
#include <string_view>

#include "shell/application.hpp"

namespace tn::shell {

// Shows `progress` (0 to 1) on the launcher of the desktop entry `desktop_id`
// ("com.example.App.desktop"), or hides it for none. Main thread; nothing happens when the
// application has no session bus.
void set_launcher_progress(const Application& app, std::string_view desktop_id, std::optional<double> progress);

}  // namespace tn::shell
