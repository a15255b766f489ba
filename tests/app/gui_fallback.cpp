// The program under Xvfb when the web application never loads: the fallback hands off once, at
// its time; a second start of the program ends with 0 and brings the first forward without
// showing its still hidden main window.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

TEST(StartupFallback, WithoutTheWebApplicationTheFallbackHandsOffOnceAndASecondStartEndsWithZero) {
  test::Sandbox sandbox;
  set_test_hosts(fmt::format("https://localhost:{}", test::closed_port()), "127.0.0.1");

  constexpr auto kFallback = 8s;
  StartOptions options = test::sandboxed_start(sandbox, SplashTiming{500ms, kFallback});
  test::HandOffWatch hand_off;
  std::atomic<int> second_starts{0};
  options.adjust_ports = [&](SplashPorts& ports) { hand_off.attach(ports); };
  options.after_second_instance = [&] { ++second_starts; };

  int code = test::run_with_driver(options, [&](const shell::Application& app) {
    // A second start of the real program, while window `main` is still hidden.
    const std::string program = std::string(TN_BINARY_DIR) + "/app/threadnest_desktop";
    int status = std::system(fmt::format("'{}' >/dev/null 2>&1", program).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(test::wait_until([&] { return second_starts == 1; }));
    if (hand_off.count == 0) {
      EXPECT_FALSE(test::window_visible(app, "main"));
    }

    EXPECT_TRUE(test::wait_until([&] { return hand_off.count > 0; }, 30s));
    EXPECT_GE(hand_off.shown_after(), kFallback);
    EXPECT_LT(hand_off.shown_after(), kFallback + 6s);
    EXPECT_TRUE(test::wait_until([&] { return !test::window_exists(app, "splash"); }));
    EXPECT_TRUE(test::window_visible(app, "main"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(hand_off.count, 1);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tn::app
