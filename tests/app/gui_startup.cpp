// The program under Xvfb: the splash with its version and status lines, the hand-off no sooner
// than the minimum, the desktop marker on the trusted test page only, and links to other origins
// going to the opener instead of into the window.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTrustedPage =
    "<!doctype html><title>web app</title><p id=\"p\">library</p>"
    "<a id=\"out\" href=\"https://example.org/elsewhere\">elsewhere</a>"
    "<a id=\"mail\" href=\"mailto:help@example.org\">mail</a>"
    "<a id=\"file\" href=\"file:///etc/hostname\">file</a>";

std::string text_of(const std::optional<std::string>& json) {
  if (!json) return "<no answer>";
  auto value = nlohmann::json::parse(*json, nullptr, false);
  return value.is_string() ? value.get<std::string>() : *json;
}

TEST(Startup, SplashGivesWayToTheTrustedMainWindowWhichKeepsToItsOrigin) {
  test::Sandbox sandbox;
  auto certificates = test::make_test_certificates(sandbox.path("tls"));
  test::HttpsPages pages(certificates, {{"/", kTrustedPage}, {"/other", "<!doctype html><p>other</p>"}});
  const std::string origin = fmt::format("https://localhost:{}", pages.port());
  const std::string other = fmt::format("https://127.0.0.1:{}/other", pages.port());
  set_test_hosts(origin, "127.0.0.1");

  // Long enough to see all three status lines even when a loaded machine is slow to show the page.
  constexpr auto kMinimum = 15s;
  StartOptions options;
  options.timing = SplashTiming{kMinimum, 40s};
  set_test_ca(certificates.ca_pem);
  options.window_state_file = sandbox.path("state/.window-state.json");
  options.log_sink = [](const log::Event&) {};
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  options.opener = [&](const std::string& uri) {
    std::lock_guard lock(opened_mutex);
    opened.push_back(uri);
    return true;
  };
  test::HandOffWatch hand_off;
  options.adjust_ports = [&](SplashPorts& ports) { hand_off.attach(ports); };
  auto opened_has = [&](const std::string& uri) {
    std::lock_guard lock(opened_mutex);
    return std::find(opened.begin(), opened.end(), uri) != opened.end();
  };

  int code = test::run_with_driver(options, [&](const shell::Application& app) {
      auto splash_size = test::on_main<std::pair<int, int>>(app, [app] {
        int w = 0, h = 0;
        gtk_window_get_size(app.window("splash")->gtk_window(), &w, &h);
        return std::pair{w, h};
      });
      EXPECT_EQ(splash_size, (std::pair{560, 470}));
      EXPECT_TRUE(test::wait_until([&] {
        return text_of(test::evaluate(app, "splash", "document.getElementById('ver') ? "
                                                     "document.getElementById('ver').textContent : ''")) ==
               "Version 1.3.0";
      }));
      // The page records every status line it shows, so a slow poll on a loaded machine
      // cannot miss one; the poll only collects the record.
      test::evaluate(app, "splash", R"((() => {
          const s = document.getElementById('status');
          window.__seen = [s.textContent];
          new MutationObserver(() => {
            if (window.__seen[window.__seen.length - 1] !== s.textContent) window.__seen.push(s.textContent);
          }).observe(s, {childList: true, characterData: true, subtree: true});
          return 1;
        })())");
      std::string seen;
      while (hand_off.count == 0 && SplashClock::now() - hand_off.started < 45s) {
        auto record = test::evaluate(app, "splash", "window.__seen ? window.__seen.join('|') : ''", 2s);
        if (record) seen = text_of(record);
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(seen, "Opening your library…|Threading the needle…|Almost ready…");

      ASSERT_EQ(hand_off.count, 1);
      EXPECT_GE(hand_off.shown_after(), kMinimum);
      EXPECT_LT(hand_off.shown_after(), kMinimum + 5s);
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
      test::evaluate(app, "main", "document.getElementById('out').click(); 1");
      test::evaluate(app, "main", "document.getElementById('mail').click(); 1");
      test::evaluate(app, "main", "document.getElementById('file').click(); 1");
      EXPECT_TRUE(test::wait_until([&] { return opened_has("https://example.org/elsewhere"); }));
      EXPECT_TRUE(test::wait_until([&] { return opened_has("mailto:help@example.org"); }));
      std::this_thread::sleep_for(300ms);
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

}  // namespace
}  // namespace tn::app
