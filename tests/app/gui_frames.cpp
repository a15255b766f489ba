// Navigations that no user gesture started, in a real window: a frame of another site that the
// page embeds and a script that moves the page elsewhere are never handed to the system's
// browser.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/policy.hpp"
#include "tests/support/gui_driver.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

TEST(Frames, NavigationsWithoutAGestureNeverReachTheOpener) {
  std::atomic<int> asked{0};
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<bool> gestures;
  shell::AppOptions options;
  options.identifier = "com.threadnest.test.frames";
  options.opener = [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
    return true;
  };
  options.pages = [](std::string_view) {
    return shell::Page{
        "<!doctype html><title>frames</title>"
        "<iframe src=\"https://example.org/embedded\"></iframe>"
        "<script>setTimeout(() => { location.href = 'https://example.org/moved'; }, 0);</script>",
        "text/html"};
  };
  options.setup = [&](shell::Application& app) -> std::expected<void, std::string> {
    shell::WindowOptions window;
    window.label = "main";
    window.url = shell::local_url("/index.html");
    window.on_navigation = [&](const shell::Window& w, const std::string& url, bool user_gesture) {
      if (url.starts_with("threadnest:")) return true;  // the test's own page
      {
        std::lock_guard lock(mutex);
        gestures.push_back(user_gesture);
      }
      bool allowed = on_navigation(w, url, user_gesture);
      ++asked;
      return allowed;
    };
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    return {};
  };
  auto app = shell::Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;
  std::jthread driver([&, app = *app] {
    // The frame's load and the script's move, each asked about once.
    EXPECT_TRUE(test::wait_until([&] { return asked.load() >= 2; }, 60s)) << asked.load();
    // One more turn of the loop, so that an opener call made after the answer would be seen.
    test::on_main<int>(app, [] { return 0; });
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(opened.empty()) << opened.front();
      for (bool g : gestures) EXPECT_FALSE(g);
    }
    app.quit(0);
  });
  app->run();
}

}  // namespace
}  // namespace tn::app
