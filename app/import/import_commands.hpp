#pragma once
// The page's commands for adding designs, registered into the dispatcher's table.
#include "app/bridge/dispatcher.hpp"

namespace tn::app::imports {

void add_import_commands(bridge::Bodies& bodies);

}  // namespace tn::app::imports
