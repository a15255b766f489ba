/*
 * Answers the page's requests to pick a design folder or a ZIP file. choose hands a dialog to the
 * services' chooser, waits on a one-shot channel for its answer, and turns that answer into a path
 * and display name with file_path_to_string. For ZIPs it also checks the path's ending.
 */
#include "app/import/choosers.hpp"

#include <glib.h>

#include <filesystem>
#include <memory>

#include "core/runtime/channel.hpp"
#include "core/scan/zip_scan.hpp"

namespace tn::app::imports {
namespace {

// Bytes that are not UTF-8 become U+FFFD.
std::string valid_text(std::string_view bytes) {
  // The result is a newly allocated string that is copied and then freed here.
  gchar* text = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(text);
  g_free(text);
  return out;
}

bridge::Answer choose(bridge::Services& services, shell::PathDialog dialog, bool zip) {
  auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
  if (services.choose_path) {
    // The sender sits in a shared_ptr so that the callback holding it can be copied.
    auto sender = std::make_shared<runtime::OneshotSender<std::optional<std::string>>>(std::move(tx));
    services.choose_path(std::move(dialog),
                         [sender](std::optional<std::string> uri) { (void)sender->send(std::move(uri)); });
  } else {
    // With no chooser the sender is released without sending anything.
    tx = {};
  }
  // Blocks this call until an answer arrives.
  auto answer = rx.recv();
  if (!answer) return bridge::refuse(bridge::UiError::invalid());
  // An empty answer is a cancelled dialog and gives a null reply.
  if (!*answer) return bridge::reply_null();
  auto item = file_path_to_string(**answer);
  // An answer that cannot be turned into a path also gives a null reply.
  if (!item) return bridge::reply_null();
  if (zip && !scan::is_zip_path(std::filesystem::path(item->path))) {
    return bridge::refuse(bridge::UiError{"invalid", "Choose a file that ends in .zip."});
  }
  return bridge::reply(nlohmann::ordered_json{{"path", item->path}, {"name", item->name}});
}

}  // namespace

std::optional<ChosenItem> file_path_to_string(std::string_view answer) {
  std::string path;
  // An absolute path is used as given; anything else is treated as a URI and converted, and one
  // that fails to convert gives none.
  if (answer.starts_with("/")) {
    path = std::string(answer);
  } else {
    gchar* local = g_filename_from_uri(std::string(answer).c_str(), nullptr, nullptr);
    if (local == nullptr) return std::nullopt;
    path = local;
    g_free(local);
  }
  std::filesystem::path p(path);
  std::string name = p.has_filename() ? p.filename().string() : std::string();
  // A path ending in a slash has no file name, so the last folder's name is used:
  // "/home/u/designs/" gives "designs", while the root alone gives an empty name.
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename().string();
  return ChosenItem{valid_text(path), valid_text(name)};
}

shell::PathDialog folder_dialog() {
  return {shell::PathDialog::Mode::Folder, "Choose the folder with your designs", std::nullopt, {}};
}

shell::PathDialog zip_dialog() {
  return {shell::PathDialog::Mode::File, "Choose the ZIP file with your designs", "ZIP file", {"zip", "zipx"}};
}

bridge::Answer desktop_import_choose_folder(const bridge::Call&, bridge::Services& services) {
  return choose(services, folder_dialog(), false);
}

bridge::Answer desktop_import_choose_zip(const bridge::Call&, bridge::Services& services) {
  return choose(services, zip_dialog(), true);
}

}  // namespace tn::app::imports
