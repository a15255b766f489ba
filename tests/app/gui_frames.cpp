// Frames of a trusted page in a real window, with the program's navigation handlers: a frame the
// page makes itself (srcdoc, blob) and a frame of another site load inside the page, as in a
// browser, also one that a click adds; nothing reaches the system's browser without a click, the
// top frame never shows another site's page, and a click that takes the top frame or opens a
// window elsewhere opens the system's browser instead.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/policy.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

std::string main_text(const shell::Application& app, const std::string& script) {
  return test::page_text(app, "main", script, "'error ' + e");
}

TEST(Frames, FramesLoadInsideTheTopFrameKeepsToTrustedPagesAndOnlyAClickOpensTheBrowser) {
  test::Sandbox sandbox;
  auto certificates = test::make_test_certificates(sandbox.path("tls"));
  // One server under two names: "localhost" is the web application, 127.0.0.1 another site.
  const std::string page =
      "<!doctype html><title>frames</title>"
      "<iframe id=\"srcdoc\" srcdoc=\"<p id='inner'>made by the page</p>\"></iframe>"
      "<iframe id=\"blob\"></iframe>"
      "<iframe id=\"other\"></iframe>"
      "<a id=\"out\">out</a>"
      "<button id=\"embed\">embed</button><button id=\"away\">away</button><button id=\"popup\">popup</button>"
      "<script>"
      "const other = location.origin.replace('//localhost', '//127.0.0.1');"
      "document.getElementById('other').src = other + '/embedded';"
      "document.getElementById('out').href = other + '/clicked';"
      // Click handlers: one adds a frame of the other site, one moves the top frame there, one
      // opens a window there.
      "document.getElementById('embed').onclick = () => {"
      "  const frame = document.createElement('iframe'); frame.id = 'added'; frame.src = other + '/added';"
      "  document.body.appendChild(frame); };"
      "document.getElementById('away').onclick = () => { location.href = other + '/away'; };"
      "document.getElementById('popup').onclick = () => { window.open(other + '/popup'); };"
      "document.getElementById('blob').src = URL.createObjectURL("
      "  new Blob([\"<p id='inner'>blob</p>\"], { type: 'text/html' }));"
      // Once the other site's frame has moved, a script moves the top frame to the other site.
      "addEventListener('message', (e) => { if (e.data === 'second') location.href = other + '/moved'; });"
      "</script>";
  // The other site's frame moves itself, with no gesture.
  const std::string embedded =
      "<!doctype html><p>embedded</p><script>setTimeout(() => { location.href = '/second'; }, 0);</script>";
  auto server = std::make_unique<test::HttpsPages>(
      certificates, std::map<std::string, std::string>{
                        {"/", page},
                        {"/embedded", embedded},
                        {"/second", "<!doctype html><p>second</p><script>parent.postMessage('second', '*');</script>"},
                        {"/moved", "<!doctype html><p>moved</p>"},
                        {"/clicked", "<!doctype html><p>clicked</p>"},
                        {"/added", "<!doctype html><p>added</p>"},
                        {"/away", "<!doctype html><p>away</p>"},
                        {"/popup", "<!doctype html><p>popup</p>"}});
  const int port = server->port();
  auto other = [&](std::string_view path) { return fmt::format("https://127.0.0.1:{}{}", port, path); };
  const std::string origin = fmt::format("https://localhost:{}", port);
  set_test_hosts(origin, "api.invalid");

  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, bool>> asked;
  std::atomic<int> failed_loads{0};
  shell::AppOptions options;
  options.identifier = "com.threadnest.test.frames";
  options.accept_certificate = accept_certificates_of(certificates.ca_pem);
  options.opener = [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
    return true;
  };
  options.setup = [&](shell::Application& app) -> std::expected<void, std::string> {
    shell::WindowOptions window;
    window.label = "main";
    window.url = origin + "/";
    window.on_navigation = [&](const shell::Window& w, const std::string& url, bool user_gesture) {
      {
        std::lock_guard lock(mutex);
        asked.emplace_back(url, user_gesture);
      }
      return on_navigation(w, url, user_gesture);
    };
    window.top_frame_may_show = top_frame_may_show;
    window.on_new_window = on_new_window;
    window.on_page_load = [&](const shell::Window&, shell::PageLoad kind, const std::string&) {
      if (kind == shell::PageLoad::Failed) ++failed_loads;
    };
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    // A frame's refused certificate is not asked about as the top frame's is: the other site's
    // is let through beforehand.
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificates.certificate_file.c_str(), nullptr);
    if (certificate == nullptr) return std::unexpected(std::string("the test certificate does not read"));
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(built->webview()), certificate,
                                                      "127.0.0.1");
    g_object_unref(certificate);
    return {};
  };
  auto app = shell::Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;
  std::jthread driver([&, app = *app] {
    // The page's own documents load in their frames.
    EXPECT_TRUE(test::wait_until(
        [&] {
          return main_text(app,
                           "document.getElementById('srcdoc').contentDocument.getElementById('inner').textContent") ==
                 "made by the page";
        },
        120s))
        << main_text(app, "document.getElementById('srcdoc').contentDocument.body.innerHTML");
    EXPECT_TRUE(test::wait_until(
        [&] {
          return main_text(app,
                           "document.getElementById('blob').contentDocument.getElementById('inner').textContent") ==
                 "blob";
        },
        120s));
    // The other site loads in its frame and moves there by itself.
    EXPECT_TRUE(test::wait_until([&] { return server->requests("/second") == 1; }, 120s));
    EXPECT_EQ(server->requests("/embedded"), 1);
    // The script's move of the top frame is asked for, then held back at its reply.
    EXPECT_TRUE(test::wait_until([&] { return server->requests("/moved") == 1 && failed_loads.load() >= 1; }, 120s))
        << server->requests("/moved") << " " << failed_loads.load();
    EXPECT_EQ(main_text(app, "location.href"), origin + "/");
    EXPECT_EQ(main_text(app, "document.title"), "frames");
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(opened.empty()) << opened.front();
      for (const auto& [url, gesture] : asked) EXPECT_FALSE(gesture) << url;
    }

    // Nor does the top frame show a document the page makes itself.
    int failed_before = failed_loads.load();
    test::evaluate(app, "main",
                   "location.href = URL.createObjectURL(new Blob(['<title>made</title>'], { type: 'text/html' })); 1");
    EXPECT_TRUE(test::wait_until([&] { return failed_loads.load() > failed_before; }, 120s));
    EXPECT_EQ(main_text(app, "location.href"), origin + "/");
    EXPECT_EQ(main_text(app, "document.title"), "frames");

    // An empty page has no reply to be held back at: it is refused at once.
    test::evaluate(app, "main", "location.href = 'about:blank'; 1");
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return !asked.empty() && asked.back().first == "about:blank";
        },
        120s));
    test::on_main<int>(app, [] { return 0; });
    EXPECT_EQ(main_text(app, "location.href"), origin + "/");

    // A click on a link to the other site opens the browser, once, and the page stays.
    test::evaluate(app, "main", "document.getElementById('out').click(); 1");
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return !opened.empty();
        },
        120s));
    test::on_main<int>(app, [] { return 0; });
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(opened, std::vector<std::string>{other("/clicked")});
    }
    EXPECT_EQ(server->requests("/clicked"), 0);
    EXPECT_EQ(main_text(app, "location.href"), origin + "/");

    // A frame of the other site that a click adds loads inside the page, though the click made it.
    test::evaluate(app, "main", "document.getElementById('embed').click(); 1");
    EXPECT_TRUE(test::wait_until([&] { return server->requests("/added") == 1; }, 120s));
    // A click whose handler moves the top frame to the other site, and one whose handler opens a
    // window there, open the browser, as the link did, and ask the other site for nothing.
    test::evaluate(app, "main", "document.getElementById('away').click(); 1");
    test::evaluate(app, "main", "document.getElementById('popup').click(); 1");
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return opened.size() >= 3;
        },
        120s));
    test::on_main<int>(app, [] { return 0; });
    {
      std::lock_guard lock(mutex);
      // In either order: the top frame's move is held while the page is asked which frame moves.
      std::vector<std::string> after_link(opened.begin() + 1, opened.end());
      std::sort(after_link.begin(), after_link.end());
      EXPECT_EQ(opened.front(), other("/clicked"));
      EXPECT_EQ(after_link, (std::vector<std::string>{other("/away"), other("/popup")}));
    }
    EXPECT_EQ(server->requests("/away"), 0);
    EXPECT_EQ(server->requests("/popup"), 0);
    EXPECT_EQ(server->requests("/added"), 1);
    EXPECT_EQ(main_text(app, "location.href"), origin + "/");
    app.quit(0);
  });
  app->run();
}

}  // namespace
}  // namespace tn::app
