/*
 * Installs one process-wide GLib structured log writer. It drops debug and info records, folds
 * every other level into three, and passes the record's domain and message to the stored report.
 */
#include "shell/library_log.hpp"

#include <glib.h>

namespace tn::shell {
namespace {

LibraryReport* g_report = nullptr;  // set once at start-up, lives for the process

GLogWriterOutput write_report(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  // Returning handled here swallows the record, so GLib's default writer never prints it either.
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0 || g_report == nullptr) return G_LOG_WRITER_HANDLED;
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    if (fields[i].value == nullptr) continue;
    std::string key = fields[i].key;
    // A negative length marks a NUL-terminated value; otherwise exactly `length` bytes are taken.
    std::string value = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                             : std::string(static_cast<const char*>(fields[i].value),
                                                           static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  // A message-level record matches neither mask and is reported as Info.
  LibraryLevel ours = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0 ? LibraryLevel::Error
                      : (level & G_LOG_LEVEL_WARNING) != 0                      ? LibraryLevel::Warning
                                                                                : LibraryLevel::Info;
  (*g_report)(ours, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_log(LibraryReport report) {
  // Only the first call takes effect; later reports are ignored and the first one stays for the
  // life of the process.
  if (g_report != nullptr) return;
  g_report = new LibraryReport(std::move(report));
  g_log_set_writer_func(write_report, nullptr, nullptr);
}

}  // namespace tn::shell
