#include "app/update/update_commands.hpp"

#include "app/fatal.hpp"
#include "app/update/update.hpp"

namespace tn::app {

void add_update_commands(bridge::Bodies& bodies) {
  // The outcome reaches the user through the check's dialogs, never through the answer.
  bodies.emplace("desktop_app_check_updates", [](const bridge::Call&, bridge::Services&) {
    if (auto app = app_handle()) update::check_for_updates_now(*app);
    return bridge::reply_null();
  });
}

}  // namespace tn::app
