#pragma once
// The system's save dialog (GtkFileChooserNative, so that a portal serves it where one runs),
// opened on the main loop over a window, with one proposed name and one filter.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/application.hpp"

namespace tn::shell {

struct SaveDialog {
  std::string title;
  std::string proposed_name;
  std::string filter_label;
  std::string extension;  // without the dot, matched in any letter case
  std::optional<std::filesystem::path> start_folder;
};

// Opens the dialog over `parent` (when it exists) on the main loop; `answered` gets the chosen
// local path, or none when the user cancelled. Dropped unanswered when the loop takes no work.
void open_save_dialog(const Application& app, std::optional<std::string> parent, SaveDialog dialog,
                      std::function<void(std::optional<std::filesystem::path>)> answered);

}  // namespace tn::shell
