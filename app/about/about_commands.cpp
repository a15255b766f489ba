/*
 * Answers the page's two commands about the program itself. desktop_app_info builds its JSON
 * object by hand from compiled-in constants and the log folder. desktop_app_open_log_folder makes
 * that folder if it is missing and passes its file URI to the opener in Services.
 * add_about_commands registers both bodies by name, and each lambda takes the log folder from the
 * shared Services.
 */
#include "app/about/about_commands.hpp"

#include <glib.h>

#include <system_error>

#include "app/configuration.hpp"
#include "core/version.hpp"

namespace tn::app {

bridge::Answer desktop_app_info(const std::filesystem::path& log_dir) {
  using bridge::valid_json_string;
  // Written directly so that the key order is the one the page documents.
  std::string json = "{\"version\":" + valid_json_string(kVersion) + ",\"platform\":" + valid_json_string(kPlatform) +
                     ",\"channel\":" + valid_json_string(kChannel) +
                     ",\"logDir\":" + valid_json_string(log_dir.string()) + "}";
  return bridge::Success{std::move(json), std::nullopt, nullptr};
}

bridge::Answer desktop_app_open_log_folder(bridge::Services& services) {
  std::error_code ignored;
  // The error is deliberately dropped: a folder that cannot be made is not reported here, and the
  // open attempt below still decides the answer.
  std::filesystem::create_directories(services.log_dir, ignored);
  gchar* uri = g_filename_to_uri(services.log_dir.c_str(), nullptr, nullptr);
  // Three cases give the same refusal: the path cannot become a URI, no opener is set, or the
  // opener returns false.
  bool opened = uri != nullptr && services.open_uri && services.open_uri(uri);
  g_free(uri);
  if (!opened) return bridge::refuse(bridge::UiError{"error", "The log folder couldn't be opened."});
  return bridge::reply_null();
}

void add_about_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_app_info",
                 [](const bridge::Call&, bridge::Services& s) { return desktop_app_info(s.log_dir); });
  bodies.emplace("desktop_app_open_log_folder",
                 [](const bridge::Call&, bridge::Services& s) { return desktop_app_open_log_folder(s); });
}

}  // namespace tn::app
