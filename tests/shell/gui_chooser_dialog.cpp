// The real open and save dialogs answered as a user would: the chosen location comes back (a URI
// from the open dialog, a local path from the save dialog), and none on a cancel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/chooser_dialog.hpp"
#include "shell/file_chooser.hpp"
#include "shell/save_dialog.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::shell {
namespace {

TEST(ChooserDialog, PatternsMatchTheExtensionInAnyCase) {
  const std::pair<std::string, std::string> rows[] = {
      {"zip", "*.[zZ][iI][pP]"},
      {"PES", "*.[pP][eE][sS]"},
      {"7z", "*.7[zZ]"},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"", "*."},
  };
  for (const auto& [extension, pattern] : rows) EXPECT_EQ(any_case_pattern(extension), pattern) << extension;
}

// Looks on the main loop for the one visible file chooser; once `ready` says its state is what
// the user would have entered, answers it with `response`.
struct Answerer {
  std::function<bool(GtkFileChooser*)> prepare;  // true once the dialog may be answered
  gint response = GTK_RESPONSE_ACCEPT;
};

void answer_when_ready(Answerer* answerer) {
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answerer*>(data);
        GList* windows = gtk_window_list_toplevels();
        bool answered = false;
        for (GList* w = windows; w != nullptr && !answered; w = w->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
          if (!a->prepare(GTK_FILE_CHOOSER(w->data))) continue;
          gtk_dialog_response(GTK_DIALOG(w->data), a->response);
          answered = true;
        }
        g_list_free(windows);
        return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      answerer);
}

// Runs an application without a window whose setup opens one dialog; gives the run's exit code.
// The run is held until `quit` (called by the dialog's answer) or a minute has passed (code 9).
int run_with(const std::string& identifier, std::function<void(Application&)> open) {
  AppOptions options;
  options.identifier = identifier;
  options.setup = [&](Application& app) -> std::expected<void, std::string> {
    g_application_hold(G_APPLICATION(app.gtk_application()));
    open(app);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 60,
        [](gpointer data) -> gboolean {
          static_cast<Application*>(data)->quit(9);
          return G_SOURCE_REMOVE;
        },
        new Application(app), [](gpointer data) { delete static_cast<Application*>(data); });
    return {};
  };
  auto app = Application::build(std::move(options));
  if (!app) {
    ADD_FAILURE() << app.error().text;
    return -1;
  }
  return app->run();
}

TEST(ChooserDialog, TheOpenDialogHandsBackTheChosenFileAsAUri) {
  test::Sandbox box;
  const auto file = box.write("Designs.zip", "PK");
  std::optional<std::optional<std::string>> answer;
  Answerer answerer{[&](GtkFileChooser* chooser) {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen != nullptr && std::filesystem::path(chosen) == file;
    g_free(chosen);
    if (!ready) gtk_file_chooser_select_filename(chooser, file.c_str());
    return ready;
  }};
  const int code = run_with("com.threadnest.test.opendialog", [&](Application& app) {
    PathDialog dialog;
    dialog.mode = PathDialog::Mode::File;
    dialog.title = "Choose a ZIP";
    dialog.filter_name = "ZIP files";
    dialog.filter_extensions = {"zip"};
    open_path_dialog(app, dialog, [&, app](std::optional<std::string> uri) {
      answer = std::move(uri);
      app.quit(0);
    });
    answer_when_ready(&answerer);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer.has_value());
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(*answer, std::optional<std::string>(uri));
  g_free(uri);
}

TEST(ChooserDialog, TheSaveDialogHandsBackALocalPathAndNoneOnACancel) {
  test::Sandbox box;
  std::filesystem::create_directories(box.path("out"));
  const auto expected = box.path("out") / "threadnest-logs.zip";
  for (const gint response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
    SCOPED_TRACE(response);
    std::optional<std::optional<std::filesystem::path>> answer;
    Answerer answerer{[&](GtkFileChooser* chooser) {
                        // The proposed name in the start folder, once the dialog shows it.
                        gchar* chosen = gtk_file_chooser_get_filename(chooser);
                        const bool ready = chosen != nullptr && std::filesystem::path(chosen) == expected;
                        g_free(chosen);
                        return ready;
                      },
                      response};
    const int code = run_with("com.threadnest.test.savedialog" + std::to_string(response), [&](Application& app) {
      SaveDialog dialog;
      dialog.title = "Save the logs";
      dialog.proposed_name = "threadnest-logs.zip";
      dialog.filter_label = "ZIP files";
      dialog.extension = "zip";
      dialog.start_folder = box.path("out");
      open_save_dialog(app, std::nullopt, dialog, [&, app](std::optional<std::filesystem::path> path) {
        answer = std::move(path);
        app.quit(0);
      });
      answer_when_ready(&answerer);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(answer.has_value());
    if (response == GTK_RESPONSE_ACCEPT) {
      EXPECT_EQ(*answer, std::optional<std::filesystem::path>(expected));
    } else {
      EXPECT_EQ(*answer, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tn::shell
