/*
 * Builds the system's chooser for a PathDialog and opens it from the main loop. open_path_dialog
 * posts a task to the application; that task builds the dialog there and hands it, with the
 * application's weak handle and the answer, to show_chooser, asking for the choice as a URI.
 */
#include "shell/file_chooser.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "shell/chooser_dialog.hpp"

namespace tn::shell {

GtkFileChooserNative* build_path_dialog(const PathDialog& dialog) {
  bool folder = dialog.mode == PathDialog::Mode::Folder;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      dialog.title.c_str(), nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  // Exactly one location comes back, which fits the single optional URI of PathAnswer.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
  // Locations that are not local files can still be chosen; the caller decides what they mean.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), FALSE);
  // Without a filter name, filter_extensions are ignored and every entry stays selectable.
  if (dialog.filter_name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name->c_str());
    for (const auto& extension : dialog.filter_extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
  }
  return native;
}

void open_path_dialog(const Application& app, PathDialog dialog, PathAnswer answered) {
  GApplication* gtk = G_APPLICATION(app.gtk_application());
  // The dialog is built inside the posted task, so GTK objects are made only on the main loop; the
  // dialog description and callback are moved into the task.
  app.post([gtk, owner = app.weak(), dialog = std::move(dialog), answered = std::move(answered)]() mutable {
    show_chooser(gtk, std::move(owner), build_path_dialog(dialog), ChosenAs::Uri, std::move(answered));
  });
}

}  // namespace tn::shell
