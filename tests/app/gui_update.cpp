// The update's windows and dialogs in a real window: the title and the launcher progress (as a
// dock hears it on the session bus) while a package downloads and after it, the offer answered
// through the dialog's own response, a whole check against the stand-in cloud with the title
// sequence it shows, and the diagnostics text on the clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnostics_commands.hpp"
#include "app/update/update.hpp"
#include "core/text/base64.hpp"
#include "core/update/http_fetcher.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::app::update {
namespace {

using namespace std::chrono_literals;

// Views the string's bytes as unsigned bytes without copying, so the span is only good while `s`
// lives unchanged; here it is only passed straight into `base64_encode` within the same
// expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using tn::test::read_file;

// A dock's ear on the session bus: every launcher entry update, on a connection of its own whose
// signals are handled on a thread of its own.
class LauncherListener {
 public:
  // One `Update` signal as heard; `progress` and `visible` keep their defaults of 0 and false when
  // the signal's properties leave those keys out.
  struct Update {
    std::string uri;
    double progress = 0;
    bool visible = false;
  };

  // The context is pushed as the thread default before subscribing, so the signal callback is
  // dispatched on `context_`, which only the listener's own thread iterates, never the GTK main
  // loop under test.
  LauncherListener() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    // When no connection could be made `bus_` stays null and nothing is subscribed; `connected()`
    // then reports false, and each test asserts it before relying on updates.
    if (bus_ != nullptr) {
      subscription_ =
          g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    // The bus handles a connection's messages in order: once this call is answered, the match
    // rule above is in place.
    if (bus_ != nullptr) {
      // The reply itself is discarded; only its arrival matters, so a test's first progress call
      // cannot be emitted before this listener's match rule exists.
      GVariant* id =
          g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (id != nullptr) g_variant_unref(id);
    }
    // Each iteration blocks until something is dispatched, which is why the destructor must wake
    // the context after asking the thread to stop.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    });
  }
  // The thread is stopped and joined first, so `on_signal` cannot run while the subscription, the
  // connection or the context is being released.
  ~LauncherListener() {
    thread_.request_stop();
    g_main_context_wakeup(context_);
    thread_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
    g_main_context_unref(context_);
  }

  bool connected() const { return bus_ != nullptr; }
  // Returns a copy taken under the lock, so a caller can look at it while the signal thread keeps
  // appending.
  std::vector<Update> updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Waits until `count` updates have come.
  bool wait_for(std::size_t count) {
    return test::wait_until([&] { return updates().size() >= count; }, 20s);
  }

 private:
  // The parameters are the launcher URI and a property dictionary; `&s` borrows the URI from
  // `parameters`, so it is copied into `Update` at once, while `@a{sv}` gives a new reference that
  // is released below.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer self) {
    const gchar* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    Update update{uri, 0, false};
    g_variant_lookup(properties, "progress", "d", &update.progress);
    // `g_variant_lookup` writes a `gboolean`, an int, so it is read into one before being narrowed
    // to `bool`.
    gboolean visible = FALSE;
    g_variant_lookup(properties, "progress-visible", "b", &visible);
    update.visible = visible;
    g_variant_unref(properties);
    auto* listener = static_cast<LauncherListener*>(self);
    std::lock_guard lock(listener->mutex_);
    listener->updates_.push_back(std::move(update));
  }

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::jthread thread_;
  std::mutex mutex_;
  std::vector<Update> updates_;
};

// The entry URI every launcher update in these tests must carry.
constexpr const char* kLauncherUri = "application://com.threadnest.desktop.desktop";

// The GTK facade, with every title it was asked for noted.
class NotingUi : public GtkUpdateUi {
 public:
  using GtkUpdateUi::GtkUpdateUi;
  // Records each request before forwarding it, so the real title and launcher still change; the
  // test later reads `progress` under the same mutex.
  void show_download_progress(std::optional<std::uint64_t> percent) override {
    {
      std::lock_guard lock(mutex);
      progress.push_back(percent);
    }
    GtkUpdateUi::show_download_progress(percent);
  }
  std::mutex mutex;
  std::vector<std::optional<std::uint64_t>> progress;
};

// Read on the main thread; an absent main window or a window without a title both give an empty
// string.
std::optional<std::string> title_of(const shell::Application& app) {
  return test::on_main<std::string>(app, [app] {
    auto main = app.window("main");
    const char* title = main ? gtk_window_get_title(main->gtk_window()) : nullptr;
    return std::string(title ? title : "");
  });
}

// The open message dialog with this title, answered with `response`; false when none is open.
bool answer_dialog(const shell::Application& app, const std::string& title, int response, std::string* text = nullptr,
                   bool* over_main = nullptr, const std::function<void()>& before_answer = nullptr) {
  // Polls for up to 20 seconds; each try walks the toplevels on the main thread and takes the
  // first visible message dialog whose title matches exactly, reading its text and parent and
  // running `before_answer` while it is still open, before the response may close it. A failed
  // main-thread call counts as not found, so polling goes on.
  return test::wait_until(
      [&] {
        return test::on_main<bool>(
                   app,
                   [&, app] {
                     GList* windows = gtk_window_list_toplevels();
                     bool done = false;
                     for (GList* at = windows; at != nullptr && !done; at = at->next) {
                       if (!GTK_IS_MESSAGE_DIALOG(at->data) || !gtk_widget_get_visible(GTK_WIDGET(at->data))) continue;
                       const char* t = gtk_window_get_title(GTK_WINDOW(at->data));
                       if (t == nullptr || title != t) continue;
                       if (text != nullptr) {
                         gchar* body = nullptr;
                         g_object_get(at->data, "text", &body, nullptr);
                         *text = body ? body : "";
                         g_free(body);
                       }
                       if (over_main != nullptr) {
                         *over_main =
                             gtk_window_get_transient_for(GTK_WINDOW(at->data)) == app.window("main")->gtk_window();
                       }
                       if (before_answer) before_answer();
                       gtk_dialog_response(GTK_DIALOG(at->data), response);
                       done = true;
                     }
                     g_list_free(windows);
                     return done;
                   })
            .value_or(false);
      },
      20s);
}

// A build failure fails the test with its error text and `drive` never runs.
class UpdateWindow : public ::testing::Test {
 protected:
  void run(std::function<void(const shell::Application&)> drive) {
    auto app = shell::Application::build(
        test::local_main_options("com.threadnest.test.update", "<!doctype html><title>t</title><p>main", "Threadnest"));
    ASSERT_TRUE(app) << app.error().text;
    test::run_with_driver(*app, drive);
  }
};

// Three calls give three launcher updates: 0 shows progress 0, 57 shows 0.57, and no percentage
// hides the progress and brings back the plain title.
TEST_F(UpdateWindow, TheTitleAndTheLauncherShowTheDownloadAndGoBack) {
  run([](const shell::Application& app) {
    LauncherListener dock;
    ASSERT_TRUE(dock.connected());
    GtkUpdateUi ui(app.weak());
    ui.show_download_progress(0);
    EXPECT_EQ(title_of(app), "Threadnest \u00b7 Downloading the new version (0%)");
    ui.show_download_progress(57);
    EXPECT_EQ(title_of(app), "Threadnest \u00b7 Downloading the new version (57%)");
    ui.show_download_progress(std::nullopt);
    EXPECT_EQ(title_of(app), "Threadnest");
    ASSERT_TRUE(dock.wait_for(3));
    const auto updates = dock.updates();
    ASSERT_EQ(updates.size(), 3u);
    for (const auto& update : updates) EXPECT_EQ(update.uri, kLauncherUri);
    EXPECT_TRUE(updates[0].visible);
    EXPECT_DOUBLE_EQ(updates[0].progress, 0.0);
    EXPECT_TRUE(updates[1].visible);
    EXPECT_DOUBLE_EQ(updates[1].progress, 0.57);
    EXPECT_FALSE(updates[2].visible);
  });
}

// `ask` blocks until its dialog is answered, so it runs on another thread while the test answers
// it; only ACCEPT counts as yes, and both CANCEL and closing the window count as no.
TEST_F(UpdateWindow, TheOfferAndMessagesWaitForTheirDialogs) {
  run([](const shell::Application& app) {
    GtkUpdateUi ui(app.weak());
    for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
      auto asked = std::async(std::launch::async,
                              [&] { return ui.ask("Offer", "Version 1.4.0", "Restart to update", "Later"); });
      std::string text;
      bool over_main = false;
      ASSERT_TRUE(answer_dialog(app, "Offer", response, &text, &over_main));
      EXPECT_EQ(asked.get(), response == GTK_RESPONSE_ACCEPT) << response;
      EXPECT_EQ(text, "Version 1.4.0");
      EXPECT_TRUE(over_main);
    }
    // `show_message` blocks the same way until its dialog is answered.
    auto shown =
        std::async(std::launch::async, [&] { ui.show_message("Note", "Closed", tn::update::MessageKind::Warning); });
    // Seen open and not yet answered, the message has not returned.
    std::optional<std::future_status> while_open;
    // Checked from inside the answer, with the dialog still open: a timeout shows the call had not
    // yet returned.
    ASSERT_TRUE(answer_dialog(app, "Note", GTK_RESPONSE_DELETE_EVENT, nullptr, nullptr,
                              [&] { while_open = shown.wait_for(0s); }));
    EXPECT_EQ(while_open, std::future_status::timeout);
    shown.get();
  });
}

TEST_F(UpdateWindow, AManualCheckDownloadsWithItsTitlesAndOffersTheUpdate) {
  test::Sandbox box;
  test::StandInCloud cloud;
  auto sh = [&](const std::string& command) {
    return std::system(("cd '" + box.root().string() + "' && " + command + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("minisign -G -W -p pub -s sec"), 0);
  // 3u << 20 is 3,145,728 bytes, enough for the download to report many separate percentages.
  std::string package(3u << 20, 'x');
  box.write("package.tar.gz", package);
  ASSERT_EQ(sh("minisign -S -s sec -m package.tar.gz -x package.minisig -t 'threadnest 1.4.0'"), 0);
  nlohmann::json manifest = {
      {"version", "1.4.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", cloud.base() + "/downloads/linux/p.tar.gz"},
          {"signature", text::base64_encode(bytes_of(read_file(box.path("package.minisig"))))}}}}}};
  cloud.serve_download("/downloads/linux/latest.json", manifest.dump());
  cloud.serve_download("/downloads/linux/p.tar.gz", package);
  const std::string key = text::base64_encode(bytes_of(read_file(box.path("pub"))));

  run([&](const shell::Application& app) {
    LauncherListener dock;
    ASSERT_TRUE(dock.connected());
    auto ui = std::make_shared<NotingUi>(app.weak());
    tn::update::UpdateFlowSeams seams;
    seams.make_updater = [&] {
      auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
      return tn::update::Updater::make({cloud.base() + "/downloads/linux/latest.json", key, "1.3.0", true},
                                       std::make_shared<tn::update::HttpUpdateFetcher>(*http));
    };
    seams.ui = ui;
    seams.busy_job_kind = [] { return std::nullopt; };
    seams.running_version = "1.3.0";
    tn::update::UpdateFlow flow(std::move(seams));
    // The check waits at the offer dialog, so it runs on its own thread; answering CANCEL
    // declines, and the check returns with the downloaded package still pending.
    auto checked = std::async(std::launch::async, [&] { flow.check_for_update(true); });
    std::string text;
    ASSERT_TRUE(answer_dialog(app, "A new version of Threadnest is ready", GTK_RESPONSE_CANCEL, &text));
    checked.get();
    EXPECT_EQ(text,
              "Version 1.4.0 is downloaded and ready. Threadnest closes and opens again, which takes a few "
              "seconds. Your library is safe in your account.");
    ASSERT_TRUE(flow.pending());
    EXPECT_EQ(flow.pending()->package.size(), package.size());
    EXPECT_EQ(title_of(app), "Threadnest");
    // Every whole percentage once, rising from 0 to 100, then the plain title.
    std::lock_guard lock(ui->mutex);
    ASSERT_GE(ui->progress.size(), 2u);
    // At most 101 percentages, 0 through 100, plus the closing no-percentage entry, giving 102.
    EXPECT_LE(ui->progress.size(), 102u);
    EXPECT_EQ(ui->progress.front(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(ui->progress[ui->progress.size() - 2], std::optional<std::uint64_t>(100));
    EXPECT_EQ(ui->progress.back(), std::nullopt);
    // Stops before the last entry, which holds no value; strict increase rules out any percentage
    // reported twice.
    for (std::size_t i = 1; i + 1 < ui->progress.size(); ++i) EXPECT_GT(*ui->progress[i], *ui->progress[i - 1]);
    // The launcher heard the same: a visible progress rising to 1, then none.
    ASSERT_TRUE(dock.wait_for(ui->progress.size()));
    const auto updates = dock.updates();
    ASSERT_EQ(updates.size(), ui->progress.size());
    EXPECT_DOUBLE_EQ(updates[updates.size() - 2].progress, 1.0);
    EXPECT_TRUE(updates[updates.size() - 2].visible);
    EXPECT_FALSE(updates.back().visible);
  });
}

TEST_F(UpdateWindow, CopyDiagnosticsPutsTheTextOnTheClipboard) {
  run([](const shell::Application& app) {
    ASSERT_TRUE(test::on_main<bool>(app, [app] {
      copy_diagnostics(app);
      return true;
    }));
    // The outer optional is the main-thread call's result and the inner one the clipboard's text;
    // both must hold a value.
    auto text = test::on_main<std::optional<std::string>>(app, [app] { return app.clipboard_text(); });
    ASSERT_TRUE(text && *text);
    const std::string& t = **text;
    EXPECT_TRUE(t.starts_with("Threadnest desktop 1.3.0 (linux / direct)\nOS: linux x86_64 ")) << t;
    EXPECT_NE(t.find("\nWebView: " + shell::web_engine_version() + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nImport jobs: "), std::string::npos);
    EXPECT_NE(t.find("\n--- last 200 log lines ---\n"), std::string::npos);
  });
}

}  // namespace
}  // namespace tn::app::update
