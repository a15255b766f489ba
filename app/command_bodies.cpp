// The page's command bodies: each area of the program adds its own.
#include "app/about/about_commands.hpp"
#include "app/bridge/dispatcher.hpp"
#include "app/session/session_commands.hpp"

namespace tn::app::bridge {

Bodies built_bodies() {
  Bodies bodies;
  add_about_commands(bodies);
  add_session_commands(bodies);
  bodies.emplace("desktop_import_status", [](const Call&, Services& s) { return desktop_import_status(s); });
  return bodies;
}

}  // namespace tn::app::bridge
