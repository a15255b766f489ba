// The program under Xvfb when the web application cannot be reached: window `main` shows our own
// page with the engine's reason, the page gets neither the desktop marker nor the commands, its
// animations come to rest, "Try again" says it is trying while the load runs and the page says
// when it last tried, and "Try again" loads the web application once it answers.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A web application that takes connections on `port` and never answers; the connections it holds
// are dropped when it goes.
class SilentListener {
 public:
  explicit SilentListener(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool listening() const { return listening_; }
  // Whether a connection came within `limit` (left waiting, never taken).
  bool connected_within(std::chrono::milliseconds limit) const {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
  bool listening_ = false;
};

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
    EXPECT_EQ(main_text(app, "document.getElementById('tried').textContent"), "");

    // "Try again" says it is trying, and takes no second press, while the load runs; a try that
    // fails comes back to our page, which says when it last tried.
    {
      SilentListener silent(port);
      ASSERT_TRUE(silent.listening());
      test::evaluate(app, "main", "document.getElementById('retry').click(); 1");
      ASSERT_TRUE(silent.connected_within(30s));
      EXPECT_EQ(main_text(app, "document.getElementById('retry').textContent"), "Trying\u2026");
      EXPECT_EQ(main_text(app, "document.getElementById('retry').disabled"), "true");
      EXPECT_TRUE(main_text(app, "location.href").starts_with(ours));
    }
    ASSERT_TRUE(test::wait_until(
        [&] {
          return main_text(app, "new URLSearchParams(location.search).has('tried')") == "true" &&
                 main_text(app, "document.readyState") == "complete";
        },
        60s))
        << main_text(app, "location.href");
    EXPECT_TRUE(main_text(app, "document.getElementById('tried').textContent").starts_with("Last tried at "))
        << main_text(app, "document.getElementById('tried').textContent");
    EXPECT_EQ(main_text(app, "document.getElementById('retry').textContent"), "Try again");
    EXPECT_EQ(main_text(app, "document.getElementById('retry').disabled"), "false");

    // A try that the site sends to another site ends without a page of the site: refused by the
    // top frame's rule, or failing there. Either way our page comes back and says when it tried,
    // never "Trying…" for ever.
    for (const std::string& target :
         {fmt::format("http://127.0.0.1:{}/", test::closed_port()), std::string("https://elsewhere.invalid/")}) {
      SCOPED_TRACE(target);
      const std::string before = main_text(app, "location.href");
      test::HttpsPages redirecting(certificates, {}, {}, port, {{"/", target}});
      ASSERT_EQ(redirecting.port(), port);
      test::evaluate(app, "main", "document.getElementById('retry').click(); 1");
      ASSERT_TRUE(test::wait_until(
          [&] {
            const std::string at = main_text(app, "location.href");
            return at.starts_with(ours) && at != before && main_text(app, "document.readyState") == "complete";
          },
          60s))
          << main_text(app, "location.href");
      EXPECT_EQ(redirecting.requests("/"), 1);
      EXPECT_TRUE(main_text(app, "document.getElementById('tried').textContent").starts_with("Last tried at "));
      EXPECT_EQ(main_text(app, "document.getElementById('retry').textContent"), "Try again");
      EXPECT_EQ(main_text(app, "document.getElementById('retry').disabled"), "false");
    }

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
    // Not a try from our page: nothing to say about the last one.
    EXPECT_EQ(main_text(app, "new URLSearchParams(location.search).has('tried')"), "false");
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
