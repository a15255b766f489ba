#include "shell/launcher_entry.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace tn::shell {

void set_launcher_progress(const Application& app, std::string_view desktop_id, std::optional<double> progress) {
  GApplication* application = G_APPLICATION(app.gtk_application());
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* path = g_application_get_dbus_object_path(application);
  // Both are null while the application has no bus registration, and then no signal is sent.
  if (bus == nullptr || path == nullptr) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress",
                        g_variant_new_double(std::clamp(progress.value_or(0.0), 0.0, 1.0)));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(progress.has_value()));
  const std::string uri = "application://" + std::string(desktop_id);
  // A failed send (the bus went away) changes nothing for the program.
  g_dbus_connection_emit_signal(bus, nullptr, path, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
}

}  // namespace tn::shell
