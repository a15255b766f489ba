/*
 * Builds a native save chooser on the application's main loop and passes its answer back as a
 * path. open_save_dialog posts a task that holds only a weak application reference, so a task that
 * runs after the application is gone still opens a dialog, just without a parent. The parent label
 * turns into a GtkWindow only if that window still exists. The chooser asks before overwriting,
 * offers one filter for the extension in any letter case, and starts in the optional folder with
 * the proposed name. show_chooser then reports the choice as a string, which is turned into a
 * path.
 */
#include "shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "shell/chooser_dialog.hpp"

namespace tn::shell {

void open_save_dialog(const Application& app, std::optional<std::string> parent, SaveDialog dialog,
                      std::function<void(std::optional<std::filesystem::path>)> answered) {
  app.post([weak = app.weak(), parent = std::move(parent), dialog = std::move(dialog),
            answered = std::move(answered)]() mutable {
    auto app = weak.lock();
    GtkWindow* over = nullptr;
    if (app && parent) {
      if (auto window = app->window(*parent)) over = window->gtk_window();
    }
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(dialog.title.c_str(), over, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_label.c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(dialog.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    if (dialog.start_folder) gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
    gtk_file_chooser_set_current_name(chooser, dialog.proposed_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The GApplication is passed only while the application is alive; otherwise show_chooser gets
    // null.
    GApplication* held = app ? G_APPLICATION(app->gtk_application()) : nullptr;
    show_chooser(held, weak, native, ChosenAs::LocalPath,
                 [answered = std::move(answered)](std::optional<std::string> path) {
                   // With no callback the answer is dropped; a missing path (a cancelled dialog)
                   // is reported as nullopt.
                   if (!answered) return;
                   if (!path) return answered(std::nullopt);
                   answered(std::filesystem::path(std::move(*path)));
                 });
  });
}

}  // namespace tn::shell
