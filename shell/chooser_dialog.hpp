#pragma once
// What the open and save dialogs share: a filter pattern that matches an extension in any letter
// case, and showing a GtkFileChooserNative until the user answers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.hpp"

using GtkFileChooserNative = struct _GtkFileChooserNative;
using GApplication = struct _GApplication;

namespace tn::shell {

// "zip" -> "*.[zZ][iI][pP]"; characters that are not letters stand as they are.
std::string any_case_pattern(std::string_view extension);

// How the chosen location is handed back: as a URI (it may name something that is not a local
// file) or as a local path.
enum class ChosenAs { Uri, LocalPath };

// Takes over the reference of `native` and shows it. While it is open the application is held,
// so a run whose last window closed meanwhile does not end under the user's hands. Once the user
// answers, the dialog goes and `answered` runs on the main loop with the chosen location (none on
// a cancel); its failure ends the program. A dialog that goes without answering drops `answered`
// uncalled, so no caller waits for ever. Main loop only.
void show_chooser(GApplication* app, WeakApplication owner, GtkFileChooserNative* native, ChosenAs as,
                  std::function<void(std::optional<std::string>)> answered);

}  // namespace tn::shell
