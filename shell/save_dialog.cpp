#include "shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "shell/failure.hpp"

namespace tn::shell {
namespace {

struct Pending {
  WeakApplication owner;
  std::function<void(std::optional<std::filesystem::path>)> answered;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  // The answer runs on the main loop: its failure ends the program, and never crosses into GTK.
  if (pending->answered && !guarded([&] { pending->answered(std::move(chosen)); })) {
    if (auto app = pending->owner.lock()) app->end_for_failure();
  }
}

std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c);
    char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern.push_back(c);
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

}  // namespace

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
    auto* pending = new Pending{weak, std::move(answered)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

}  // namespace tn::shell
