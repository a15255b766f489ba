/*
 * Shows a native file chooser and carries its one answer back to a callback on the main loop.
 * show_chooser attaches a Pending record to the dialog as object data, so GObject deletes the
 * record when the dialog is finalized, answered or not, and Pending holds the application for as
 * long as it lives. on_response takes the callback out of the record, reads the chosen location,
 * drops the dialog's reference, and only then runs the callback under guarded, ending the
 * application if it fails.
 */
#include "shell/chooser_dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "shell/failure.hpp"
#include "shell/gobject_ref.hpp"

namespace tn::shell {
namespace {

// What an open dialog keeps; it goes with the dialog, answered or not.
struct Pending {
  Pending(GApplication* app, WeakApplication owner_in, ChosenAs as_in,
          std::function<void(std::optional<std::string>)> answer)
      : held(GObjectRef<GApplication>::share(app)), owner(std::move(owner_in)), as(as_in), answered(std::move(answer)) {
    // Paired with the release in the destructor, so the hold lasts exactly as long as the record.
    if (held) g_application_hold(held.get());
  }
  ~Pending() {
    if (held) g_application_release(held.get());
  }
  // Copying would release the application once more than it was held.
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  GObjectRef<GApplication> held;
  WeakApplication owner;
  ChosenAs as;
  std::function<void(std::optional<std::string>)> answered;
};

constexpr const char* kPendingKey = "tn-chooser-pending";

// GObject calls this when the dialog is finalized or the key is set again, which frees the record
// and its hold.
void drop_pending(gpointer data) { delete static_cast<Pending*>(data); }

std::optional<std::string> chosen(GtkFileChooser* chooser, ChosenAs as) {
  std::optional<std::string> location;
  gchar* text = nullptr;
  // gtk_file_chooser_get_filename gives null for a location that is not a local file, so the
  // answer is then none.
  if (as == ChosenAs::LocalPath) {
    text = gtk_file_chooser_get_filename(chooser);
  } else if (GObjectRef<GFile> file(gtk_file_chooser_get_file(chooser)); file) {
    text = g_file_get_uri(file.get());
  }
  if (text != nullptr) location = text;
  g_free(text);
  return location;
}

void on_response(GtkNativeDialog* native, gint response, gpointer) {
  // The dialog (and with it what is left of the pending answer) goes once it has answered.
  GObjectRef<GtkNativeDialog> dialog(native);
  auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(native), kPendingKey));
  // A second response after the record was dropped finds nothing and does nothing.
  if (pending == nullptr) return;
  // Taken out before the reset below, which can finalize the dialog and delete the record with it.
  auto answered = std::move(pending->answered);
  const WeakApplication owner = pending->owner;
  std::optional<std::string> location;
  // Read while the chooser is still alive; any other response, such as a cancel, answers none.
  if (response == GTK_RESPONSE_ACCEPT) location = chosen(GTK_FILE_CHOOSER(native), pending->as);
  dialog.reset();
  // The answer runs on the main loop: its failure ends the program, and never crosses into GTK.
  if (answered && !guarded([&] { answered(std::move(location)); })) {
    if (auto app = owner.lock()) app->end_for_failure();
  }
}

}  // namespace

// "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]", the dot kept as it is.
std::string any_case_pattern(std::string_view extension) {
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

void show_chooser(GApplication* app, WeakApplication owner, GtkFileChooserNative* native, ChosenAs as,
                  std::function<void(std::optional<std::string>)> answered) {
  g_object_set_data_full(G_OBJECT(native), kPendingKey, new Pending(app, std::move(owner), as, std::move(answered)),
                         drop_pending);
  // No user data is passed: the handler finds its record through the object data key.
  g_signal_connect(native, "response", G_CALLBACK(on_response), nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace tn::shell
