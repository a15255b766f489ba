// An unexpected failure on a worker thread after start-up: the ERROR line, the warning dialog
// with its two buttons, "Copy details" puts exactly the details on the clipboard, "Close"
// leaves it alone, and the program goes on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>
#include <vector>

#include "app/fatal.hpp"
#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

// A plain copy of what a dialog shows, read on the main thread and compared on the driver thread.
struct DialogView {
  std::string title;
  std::string text;
  std::string confirm;
  std::string cancel;
  GtkMessageType type = GTK_MESSAGE_OTHER;
};

// Visible message dialogs among the toplevel windows. g_list_free frees only the list and not the
// windows; every call here goes through on_main.
std::vector<GtkWidget*> message_dialogs() {
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found.push_back(GTK_WIDGET(l->data));
    }
  }
  g_list_free(all);
  return found;
}

// Empty when the dialog has no button for that response.
std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

DialogView view_of(GtkWidget* dialog) {
  DialogView view;
  view.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  // g_object_get hands back a copy of the text, which is freed after it is copied; null text
  // becomes an empty string.
  g_object_get(dialog, "text", &text, "message-type", &view.type, nullptr);
  view.text = text ? text : "";
  g_free(text);
  view.confirm = button_label(dialog, GTK_RESPONSE_ACCEPT);
  view.cancel = button_label(dialog, GTK_RESPONSE_CANCEL);
  return view;
}

TEST(FatalProblem, AWorkerFailureIsLoggedShownAndTheProgramGoesOn) {
  test::Sandbox sandbox;
  set_test_hosts("https://localhost:9", "127.0.0.1");
  test::ErrorLog error_log;
  StartOptions options = test::sandboxed_start(sandbox, SplashTiming{100ms, 500ms});
  // Log events go to error_log, where the test counts them and reads their fields.
  options.log_sink = error_log.sink();

  int code = test::run_with_driver(options, [&](const shell::Application& app) {
    // A missing result from on_main counts as zero dialogs.
    auto dialogs = [&] { return test::on_main<std::size_t>(app, [] { return message_dialogs().size(); }).value_or(0); };

    test::on_main<int>(app, [app] {
      // The clipboard is given known text, so that the Close case can show it was left unchanged.
      app.set_clipboard_text("before");
      return 0;
    });
    // The failure is raised on a thread other than the main loop, and exactly one ERROR event is
    // expected from it.
    shell::spawn_detached([] { shell::fail("the worker met a broken assumption"); });
    ASSERT_TRUE(test::wait_until([&] { return error_log.count() == 1; }));
    {
      auto errors = error_log.events();
      EXPECT_EQ(errors[0].target, "threadnest_desktop::diag");
      EXPECT_EQ(errors[0].message, "unexpected problem in the app");
      EXPECT_TRUE(errors[0].fields[0].value.starts_with("Threadnest 1.3.0 (linux)\n"));
    }
    ASSERT_TRUE(test::wait_until([&] { return dialogs() == 1; }));
    auto view = test::on_main<DialogView>(app, [] { return view_of(message_dialogs().front()); });
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->title, "Threadnest");
    EXPECT_EQ(view->text,
              "Something went wrong in the Threadnest app. Your designs are safe. You can keep working, or copy "
              "the details for Threadnest support.");
    EXPECT_EQ(view->type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(view->confirm, "Copy details");
    EXPECT_EQ(view->cancel, "Close");

    // "Close" leaves the clipboard alone.
    test::on_main<int>(app, [] {
      // Giving the CANCEL response presses Close.
      gtk_dialog_response(GTK_DIALOG(message_dialogs().front()), GTK_RESPONSE_CANCEL);
      return 0;
    });
    EXPECT_TRUE(test::wait_until([&] { return dialogs() == 0; }));
    EXPECT_EQ(test::on_main<std::optional<std::string>>(app, [app] { return app.clipboard_text(); }).value_or(""),
              "before");

    // A second failure, and "Copy details" leaves exactly its details on the clipboard.
    shell::spawn_detached([] { shell::fail("a second broken assumption"); });
    // The first dialog was closed, so the second failure must bring the count to two errors and
    // exactly one dialog.
    ASSERT_TRUE(test::wait_until([&] { return error_log.count() == 2 && dialogs() == 1; }));
    test::on_main<int>(app, [] {
      gtk_dialog_response(GTK_DIALOG(message_dialogs().front()), GTK_RESPONSE_ACCEPT);
      return 0;
    });
    // The clipboard must match the second event's whole details field, not only its ending.
    std::string details = error_log.events()[1].fields[0].value;
    EXPECT_TRUE(details.ends_with(":\na second broken assumption"));
    // The clipboard is polled until it matches; a missing on_main result counts as no text.
    EXPECT_TRUE(test::wait_until([&] {
      return test::on_main<std::optional<std::string>>(app, [app] {
               return app.clipboard_text();
             }).value_or(std::nullopt) == details;
    }));
    // The program is still running and answering.
    EXPECT_EQ(test::on_main<int>(app, [] { return 7; }), 7);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tn::app
