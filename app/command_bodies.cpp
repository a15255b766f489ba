// The page's command bodies: each area of the program adds its own.
#include "app/about/about_commands.hpp"
#include "app/bridge/dispatcher.hpp"
#include "app/diagnostics/diagnostics_commands.hpp"
#include "app/downloads/downloads_commands.hpp"
#include "app/files/file_commands.hpp"
#include "app/import/import_commands.hpp"
#include "app/session/session_commands.hpp"
#include "app/update/update_commands.hpp"
#include "app/usb/usb_commands.hpp"
#include "app/usb/usb_format_command.hpp"
#include "app/usb/usb_load_commands.hpp"

namespace tn::app::bridge {

// A fresh map is built on every call. Dispatcher's default argument calls this once for each
// Dispatcher constructed without bodies of its own.
Bodies built_bodies() {
  Bodies bodies;
  add_about_commands(bodies);
  add_session_commands(bodies);
  imports::add_import_commands(bodies);
  usb::add_usb_commands(bodies);
  usb::add_usb_format_command(bodies);
  usb::add_usb_load_commands(bodies);
  add_update_commands(bodies);
  add_diagnostics_commands(bodies);
  downloads::add_downloads_commands(bodies);
  files::add_files_commands(bodies);
  // The map holds whatever names the add functions put in, keyed exactly as each area spells them.
  return bodies;
}

}  // namespace tn::app::bridge
