#pragma once
// The page's update command: desktop_app_check_updates.
#include "app/bridge/dispatcher.hpp"

namespace tn::app {

void add_update_commands(bridge::Bodies& bodies);

}  // namespace tn::app
