#pragma once
// The system's dialog for choosing one folder or one file (GtkFileChooserNative, so that a portal
// serves it where one runs). It opens on the main loop without a parent window and hands back
// the chosen location as a URI, which may name something that is not a local file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.hpp"

using GtkFileChooserNative = struct _GtkFileChooserNative;

namespace tn::shell {

struct PathDialog {
  enum class Mode { Folder, File };
  Mode mode = Mode::Folder;
  std::string title;
  // One filter, when named: its name and the file extensions it lets through (without the dot,
  // matched in any letter case).
  std::optional<std::string> filter_name;
  std::vector<std::string> filter_extensions;
};

// The chosen location (a URI), or none when the user cancelled.
using PathAnswer = std::function<void(std::optional<std::string> uri)>;

// Asks the main loop to open the dialog; `answered` is called there once the user has answered.
// When the loop no longer takes work, `answered` is dropped without being called.
void open_path_dialog(const Application& app, PathDialog dialog, PathAnswer answered);

// The dialog as built, before it is shown (for tests that look at it).
GtkFileChooserNative* build_path_dialog(const PathDialog& dialog);

}  // namespace tn::shell
