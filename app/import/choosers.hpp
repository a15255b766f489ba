#pragma once
// The folder and ZIP file choosers: the system dialog opens on the main loop while the command's
// task waits for its one answer.
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/dispatcher.hpp"

namespace tn::app::imports {

struct ChosenItem {
  std::string path;
  std::string name;  // the path's last part; empty for the root
  bool operator==(const ChosenItem&) const = default;
};

// A dialog's answer (a local path, or a URI) as a chosen item; none for a URI that names no
// local file.
std::optional<ChosenItem> file_path_to_string(std::string_view answer);

shell::PathDialog folder_dialog();
shell::PathDialog zip_dialog();

bridge::Answer desktop_import_choose_folder(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_import_choose_zip(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
