#pragma once
// GLib's own log (GLib, GTK, WebKit's UI process) routed to a function of ours, with anything
// below "message" left out: debug chatter never reaches the daily log.
#include <functional>
#include <string>

namespace tn::shell {

enum class LibraryLevel { Info, Warning, Error };
using LibraryReport = std::function<void(LibraryLevel, const std::string& domain, const std::string& message)>;

void route_library_log(LibraryReport report);

}  // namespace tn::shell
