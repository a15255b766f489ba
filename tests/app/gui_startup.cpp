// The program under Xvfb: the splash with its version and status lines (and no timer left once
// the last is shown), the hand-off no sooner than the minimum, the desktop marker on the trusted
// test page only, and links to other origins going to the opener instead of into the window.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/configuration.hpp"
#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTrustedPage =
    "<!doctype html><title>web app</title><p id=\"p\">library</p>"
    "<a id=\"out\" href=\"https://example.org/elsewhere\">elsewhere</a>"
    "<a id=\"mail\" href=\"mailto:help@example.org\">mail</a>"
    "<a id=\"file\" href=\"file:///etc/hostname\">file</a>";

using test::text_of;

// Holds back whoever waits on it until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(Startup, SplashGivesWayToTheTrustedMainWindowWhichKeepsToItsOrigin) {
  test::Sandbox sandbox;
  auto certificates = test::make_test_certificates(sandbox.path("tls"));
  test::HttpsPages pages(certificates, {{"/", kTrustedPage}, {"/other", "<!doctype html><p>other</p>"}});
  const std::string origin = fmt::format("https://localhost:{}", pages.port());
  const std::string other = fmt::format("https://127.0.0.1:{}/other", pages.port());
  set_test_hosts(origin, "127.0.0.1");

  constexpr auto kMinimum = 5s;
  StartOptions options;
  options.timing = SplashTiming{kMinimum, 40s};
  set_test_ca(certificates.ca_pem);
  options.window_state_file = sandbox.path("state/.window-state.json");
  options.log_sink = [](const log::Event&) {};
  // The page records every status line it shows from its very first one: the recorder goes in at
  // document start and the splash loads again, so neither a slow first paint nor a slow poll on a
  // loaded machine can miss a line; the poll only collects the record.
  // The splash's timers wait until the test has read the status lines, so that a page that a
  // loaded machine is slow to show cannot be handed off before its lines were seen. Shared with
  // the timer threads, which may outlive the test.
  auto gate = std::make_shared<Gate>();
  options.after_setup = [](const shell::Application& app) {
    auto splash = app.window("splash");
    WebKitUserScript* recorder = webkit_user_script_new(
        R"((() => {
          window.__seen = [];
          const note = () => {
            const s = document.getElementById('status');
            if (s && window.__seen[window.__seen.length - 1] !== s.textContent) window.__seen.push(s.textContent);
          };
          new MutationObserver(note).observe(document, {childList: true, characterData: true, subtree: true});
          window.__timers = new Set();
          const set = window.setInterval, clear = window.clearInterval;
          window.setInterval = function (...args) { const id = set.apply(this, args); window.__timers.add(id); return id; };
          window.clearInterval = function (id) { window.__timers.delete(id); return clear.call(this, id); };
        })())",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(splash->content_manager(), recorder);
    webkit_user_script_unref(recorder);
    webkit_web_view_reload(splash->webview());
  };
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  options.opener = [&](const std::string& uri) {
    std::lock_guard lock(opened_mutex);
    opened.push_back(uri);
    return true;
  };
  test::HandOffWatch hand_off;
  options.adjust_ports = [&hand_off, gate](SplashPorts& ports) {
    hand_off.attach(ports);
    ports.start_timer = [gate, start = ports.start_timer](std::chrono::nanoseconds delay, std::function<void()> fire) {
      start(delay, [gate, fire = std::move(fire)] {
        gate->wait();
        fire();
      });
    };
  };
  auto opened_has = [&](const std::string& uri) {
    std::lock_guard lock(opened_mutex);
    return std::find(opened.begin(), opened.end(), uri) != opened.end();
  };

  int code = test::run_with_driver(options, [&](const shell::Application& app) {
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->open(); }
    } open_at_end{gate};
    auto splash_size = test::on_main<std::pair<int, int>>(app, [app] {
      int w = 0, h = 0;
      gtk_window_get_size(app.window("splash")->gtk_window(), &w, &h);
      return std::pair{w, h};
    });
    EXPECT_EQ(splash_size, (std::pair{560, 470}));
    EXPECT_TRUE(test::wait_until(
        [&] {
          return text_of(test::evaluate(app, "splash",
                                        "document.getElementById('ver') ? "
                                        "document.getElementById('ver').textContent : ''")) == "Version 1.3.0";
        },
        120s));
    const std::string all_lines = "Opening your library…|Threading the needle…|Almost ready…";
    std::string seen;
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto record = test::evaluate(app, "splash", "window.__seen ? window.__seen.join('|') : ''", 2s);
          if (record) seen = text_of(record);
          return seen == all_lines;
        },
        120s, 100ms));
    EXPECT_EQ(seen, all_lines);
    // With its last line shown the page has nothing left to change: no timer runs on.
    EXPECT_EQ(text_of(test::evaluate(app, "splash", "window.__timers.size")), "0");
    EXPECT_EQ(hand_off.count, 0);
    gate->open();

    ASSERT_TRUE(test::wait_until([&] { return hand_off.count > 0; }, 120s));
    EXPECT_EQ(hand_off.count, 1);
    EXPECT_GE(hand_off.shown_after(), kMinimum);
    EXPECT_TRUE(test::wait_until([&] { return !test::window_exists(app, "splash"); }));
    EXPECT_TRUE(test::window_visible(app, "main"));

    // The marker: present, frozen and unchangeable on the trusted page.
    auto marker = test::evaluate(app, "main", R"((() => {
          const d = window.__THREADNEST_DESKTOP__;
          if (!d) return 'missing';
          try { d.version = 'x'; } catch (e) {}
          try { window.__THREADNEST_DESKTOP__ = 1; } catch (e) {}
          try { delete window.__THREADNEST_DESKTOP__; } catch (e) {}
          return [Object.isFrozen(d), Object.isFrozen(d.features), window.__THREADNEST_DESKTOP__ === d,
                  d.version, d.platform, d.channel, JSON.stringify(d.features)].join('|');
        })())");
    EXPECT_EQ(text_of(marker),
              "true|true|true|1.3.0|linux|direct|[\"importZip\",\"media\",\"screenShare\",\"openInBrowser\","
              "\"downloads\"]");

    // Links elsewhere go to the opener; the window stays; other schemes open nothing.
    // The file: link goes first: once the links after it have reached the opener, its own
    // navigation has been decided too.
    test::evaluate(app, "main", "document.getElementById('file').click(); 1");
    test::evaluate(app, "main", "document.getElementById('out').click(); 1");
    test::evaluate(app, "main", "document.getElementById('mail').click(); 1");
    EXPECT_TRUE(test::wait_until([&] { return opened_has("https://example.org/elsewhere"); }));
    EXPECT_TRUE(test::wait_until([&] { return opened_has("mailto:help@example.org"); }));
    EXPECT_FALSE(opened_has("file:///etc/hostname"));
    EXPECT_EQ(text_of(test::evaluate(app, "main", "location.href")), origin + "/");

    // A trusted page of another origin (the stand-in API host) loads, and has no marker.
    test::evaluate(app, "main", fmt::format("location.href = '{}'; 1", other));
    EXPECT_TRUE(test::wait_until([&] {
      return text_of(test::evaluate(app, "main", "document.body ? document.body.textContent : ''", 2s)) == "other";
    }));
    EXPECT_EQ(text_of(test::evaluate(app, "main", "typeof window.__THREADNEST_DESKTOP__")), "undefined");
    EXPECT_EQ(hand_off.count, 1);
  });
  EXPECT_EQ(code, 0);
}

// The class of the program's windows (X11's WM_CLASS, name and class) and the program's name
// (Wayland's app id) are what a dock or task bar matches with the installed desktop entry.
TEST(Startup, TheWindowsClassIsTheDesktopEntrysOwn) {
  test::Sandbox sandbox;
  GKeyFile* entry = g_key_file_new();
  const std::string entry_path = std::string(TN_SOURCE_DIR) + "/app/" + desktop_file_id();
  ASSERT_TRUE(g_key_file_load_from_file(entry, entry_path.c_str(), G_KEY_FILE_NONE, nullptr)) << entry_path;
  gchar* wm_class_key = g_key_file_get_string(entry, "Desktop Entry", "StartupWMClass", nullptr);
  const std::string startup_wm_class = wm_class_key != nullptr ? wm_class_key : "";
  g_free(wm_class_key);
  g_key_file_free(entry);
  const std::string entry_id = desktop_file_id().substr(0, desktop_file_id().size() - std::strlen(".desktop"));

  using Class = std::vector<std::string>;  // the name, then the class
  std::map<std::string, Class> classes;
  std::string program_name;
  int code =
      test::run_with_driver(test::sandboxed_start(sandbox, SplashTiming{5s, 40s}), [&](const shell::Application& app) {
        for (const char* label : {"splash", "main"}) {
          classes[label] =
              test::on_main<Class>(app, [app, label] {
                GtkWidget* widget = GTK_WIDGET(app.window(label)->gtk_window());
                gtk_widget_realize(widget);  // `main` stays hidden until the hand-off
                GdkAtom type = nullptr;
                gint format = 0;
                gint length = 0;
                guchar* data = nullptr;
                Class found;
                if (gdk_property_get(gtk_widget_get_window(widget), gdk_atom_intern_static_string("WM_CLASS"),
                                     GDK_TARGET_STRING, 0, 1024, FALSE, &type, &format, &length, &data)) {
                  // Two texts, each ending in a NUL.
                  const std::string both(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
                  for (std::size_t at = 0; at < both.size();) {
                    const std::size_t end = std::min(both.find('\0', at), both.size());
                    found.push_back(both.substr(at, end - at));
                    at = end + 1;
                  }
                  g_free(data);
                }
                return found;
              }).value_or(Class{});
        }
        program_name = g_get_prgname();
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(startup_wm_class, entry_id);
  EXPECT_EQ(program_name, entry_id);
  for (const auto& [label, found] : classes) {
    EXPECT_EQ(found, (Class{entry_id, startup_wm_class})) << label;
  }
}

}  // namespace
}  // namespace tn::app
