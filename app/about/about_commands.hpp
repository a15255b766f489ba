#pragma once
// The page's commands about the program itself: its version and platform, and its log folder.
#include <filesystem>

#include "app/bridge/dispatcher.hpp"

namespace tn::app {

void add_about_commands(bridge::Bodies& bodies);

// desktop_app_info: version, platform, channel and the log folder, in that key order.
bridge::Answer desktop_app_info(const std::filesystem::path& log_dir);
// desktop_app_open_log_folder: makes the folder when it is missing and opens it.
bridge::Answer desktop_app_open_log_folder(bridge::Services& services);

}  // namespace tn::app
