// The program under Xvfb when the web application cannot be reached: window `main` shows our own
// page with the engine's reason, the page gets neither the desktop marker nor the commands, its
// animations come to rest, and "Try again" loads the web application once it answers.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

std::string main_text(const shell::Application& app, const std::string& script) {
  return test::page_text(app, "main", script, "''");
}

TEST(Unreachable, MainShowsOurPageWithTheReasonAndTryAgainLoadsTheWebApplication) {
  test::Sandbox sandbox;
  auto certificates = test::make_test_certificates(sandbox.path("tls"));
  const int port = test::closed_port();
  const std::string origin = fmt::format("https://localhost:{}", port);
  set_test_hosts(origin, "127.0.0.1");
  set_test_ca(certificates.ca_pem);

  StartOptions options = test::sandboxed_start(sandbox, SplashTiming{200ms, 1s});
  test::HandOffWatch hand_off;
  options.adjust_ports = [&](SplashPorts& ports) { hand_off.attach(ports); };
  std::unique_ptr<test::HttpsPages> web_app;

  int code = test::run_with_driver(options, [&](const shell::Application& app) {
    const std::string ours = "threadnest://app/unreachable.html?";
    ASSERT_TRUE(test::wait_until(
        [&] {
          return main_text(app, "location.href").starts_with(ours) &&
                 main_text(app, "document.readyState") == "complete";
        },
        120s))
        << main_text(app, "location.href");
    EXPECT_TRUE(test::wait_until([&] { return hand_off.count == 1; }, 30s));
    EXPECT_TRUE(test::window_visible(app, "main"));

    EXPECT_EQ(main_text(app, "document.querySelector('h1').textContent"), "Your library could not be reached");
    // The engine's reason, as it gave it, in as text.
    std::string reason = main_text(app, "document.getElementById('reason').textContent");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason, main_text(app, "new URLSearchParams(location.search).get('reason')"));
    EXPECT_EQ(main_text(app, "document.getElementById('reason').children.length"), "0");
    EXPECT_EQ(main_text(app, "document.getElementById('retry').textContent"), "Try again");

    // Not the web application: no marker, and its calls are refused.
    EXPECT_EQ(main_text(app, "typeof window.__THREADNEST_DESKTOP__"), "undefined");
    test::evaluate(app, "main",
                   "window.__TN_CALL__ = null; window.__THREADNEST_IPC__.invoke('desktop_app_info')"
                   ".then(v => { window.__TN_CALL__ = 'ok ' + JSON.stringify(v); },"
                   " e => { window.__TN_CALL__ = 'refused ' + JSON.stringify(e); }); 1");
    std::string call;
    EXPECT_TRUE(test::wait_until(
        [&] {
          call = main_text(app, "window.__TN_CALL__");
          return call != "null" && !call.empty();
        },
        30s));
    EXPECT_EQ(call, "refused \"Command desktop_app_info not allowed by ACL\"");

    // At rest once it has shown itself: every animation ends within a few seconds, and they all
    // run to their end.
    EXPECT_EQ(main_text(app,
                        "document.getAnimations().filter(a => !(a.effect.getComputedTiming().endTime <= 3000))"
                        ".map(a => a.animationName).join()"),
              "");
    test::evaluate(app, "main",
                   "window.__TN_AT_REST__ = false; Promise.all(document.getAnimations().map(a => a.finished))"
                   ".then(() => { window.__TN_AT_REST__ = true; }); 1");
    EXPECT_TRUE(test::wait_until([&] { return main_text(app, "window.__TN_AT_REST__") == "true"; }, 30s));
    EXPECT_EQ(main_text(app, "document.getAnimations().every(a => a.playState === 'finished')"), "true");

    // The web application comes up; "Try again" loads its origin, once.
    web_app = std::make_unique<test::HttpsPages>(
        certificates, std::map<std::string, std::string>{{"/", "<!doctype html><title>web app</title><p>library</p>"}},
        std::map<std::string, std::string>{}, port);
    ASSERT_EQ(web_app->port(), port);
    EXPECT_EQ(web_app->requests("/"), 0);
    test::evaluate(app, "main", "document.getElementById('retry').click(); 1");
    EXPECT_TRUE(test::wait_until(
        [&] {
          return main_text(app, "location.href") == origin + "/" && main_text(app, "document.readyState") == "complete";
        },
        60s))
        << main_text(app, "location.href");
    EXPECT_EQ(web_app->requests("/"), 1);
    EXPECT_EQ(main_text(app, "window.__THREADNEST_DESKTOP__ && window.__THREADNEST_DESKTOP__.platform"), "linux");
    EXPECT_EQ(hand_off.count, 1);

    // Gone again: a reload shows our page; once it is back, Reload (Control+R) loads the web
    // application again as "Try again" does.
    web_app.reset();
    test::evaluate(app, "main", "location.reload(); 1");
    ASSERT_TRUE(test::wait_until([&] { return main_text(app, "location.href").starts_with(ours); }, 60s))
        << main_text(app, "location.href");
    web_app = std::make_unique<test::HttpsPages>(
        certificates, std::map<std::string, std::string>{{"/", "<!doctype html><title>web app</title><p>back</p>"}},
        std::map<std::string, std::string>{}, port);
    ASSERT_EQ(web_app->port(), port);
    test::on_main<int>(app, [app] {
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string("reload"));
      return 0;
    });
    EXPECT_TRUE(
        test::wait_until([&] { return main_text(app, "document.body && document.body.textContent") == "back"; }, 60s))
        << main_text(app, "location.href");
    EXPECT_EQ(web_app->requests("/"), 1);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tn::app
