#include "shell/file_chooser.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "shell/failure.hpp"

namespace tn::shell {
namespace {

// Every letter of the extension in either case: "zip" -> "*.[zZ][iI][pP]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// While a dialog is open the application is held, so a run with no window of its own (or one
// whose last window closed meanwhile) does not end under the user's hands.
struct Pending {
  Pending(GApplication* app, WeakApplication owner_in, PathAnswer answer)
      : held(app), owner(std::move(owner_in)), answered(std::move(answer)) {
    if (held != nullptr) {
      g_object_ref(held);
      g_application_hold(held);
    }
  }
  ~Pending() {
    if (held != nullptr) {
      g_application_release(held);
      g_object_unref(held);
    }
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  GApplication* held;
  WeakApplication owner;
  PathAnswer answered;
};

constexpr const char* kPendingKey = "tn-path-answer";

void drop_pending(gpointer data) { delete static_cast<Pending*>(data); }

void on_response(GtkNativeDialog* native, gint response, gpointer) {
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(native), kPendingKey));
  PathAnswer answered = pending != nullptr ? std::move(pending->answered) : PathAnswer{};
  WeakApplication owner = pending != nullptr ? pending->owner : WeakApplication{};
  std::optional<std::string> uri;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
    if (file != nullptr) {
      gchar* text = g_file_get_uri(file);
      if (text != nullptr) uri = text;
      g_free(text);
      g_object_unref(file);
    }
  }
  // The dialog (and with it what is left of `pending`) goes once it has answered.
  g_object_unref(native);
  // The answer runs on the main loop: its failure ends the program, and never crosses into GTK.
  if (answered && !guarded([&] { answered(std::move(uri)); })) {
    if (auto app = owner.lock()) app->end_for_failure();
  }
}

}  // namespace

GtkFileChooserNative* build_path_dialog(const PathDialog& dialog) {
  bool folder = dialog.mode == PathDialog::Mode::Folder;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      dialog.title.c_str(), nullptr, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
  // Locations that are not local files can still be chosen; the caller decides what they mean.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), FALSE);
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
  app.post([gtk, owner = app.weak(), dialog = std::move(dialog), answered = std::move(answered)]() mutable {
    GtkFileChooserNative* native = build_path_dialog(dialog);
    // A dialog that goes away without answering drops `answered` with it, so no caller waits for ever.
    g_object_set_data_full(G_OBJECT(native), kPendingKey, new Pending(gtk, owner, std::move(answered)), drop_pending);
    g_signal_connect(native, "response", G_CALLBACK(on_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

}  // namespace tn::shell
