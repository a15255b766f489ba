// Saved window state across a restart: window `main` comes back at its size and place, the
// splash is never saved, and visibility is not part of the file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "shell/window_state.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

// Position and size in one value, with a defaulted `==` so a whole window can be compared with the
// wanted one.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// Reads the position and size of window `main` as GTK reports them; callers run it on the main
// loop through on_main.
Geometry geometry_of(const shell::Application& app) {
  Geometry g;
  GtkWindow* w = app.window("main")->gtk_window();
  gtk_window_get_position(w, &g.x, &g.y);
  gtk_window_get_size(w, &g.width, &g.height);
  return g;
}

// Runs the program until window `main` shows, does `work` in it, and ends the run.
void run_once(const std::filesystem::path& state_file, const std::function<void(const shell::Application&)>& work) {
  // A short splash timing keeps each run brief, the log sink drops every event and the opener only
  // reports success, so nothing leaves the sandbox.
  StartOptions options;
  options.timing = SplashTiming{100ms, 300ms};
  options.window_state_file = state_file;
  options.log_sink = [](const log::Event&) {};
  options.opener = [](const std::string&) { return true; };
  // The run must end with 0; `work` starts only once `main` is visible, so it never acts on a
  // window still hidden behind the splash.
  EXPECT_EQ(test::run_with_driver(options,
                                  [&](const shell::Application& app) {
                                    ASSERT_TRUE(test::wait_until([&] { return test::window_visible(app, "main"); }));
                                    work(app);
                                  }),
            0);
}

// Moves and resizes `main`, checks the saved file, then starts again and expects the same geometry
// back.
TEST(WindowStateInAWindow, MainComesBackAtItsSizeAndPlaceAfterARestart) {
  test::Sandbox sandbox;
  set_test_hosts("https://localhost:9", "127.0.0.1");
  const auto state_file = sandbox.path("config/.window-state.json");
  const Geometry wanted{123, 77, 900, 650};

  run_once(state_file, [&](const shell::Application& app) {
    test::on_main<int>(app, [app, wanted] {
      GtkWindow* w = app.window("main")->gtk_window();
      gtk_window_move(w, wanted.x, wanted.y);
      gtk_window_resize(w, wanted.width, wanted.height);
      return 0;
    });
    // A move or resize is only a request, so the test polls until GTK reports the wanted geometry
    // before the run ends and the state is saved.
    EXPECT_TRUE(
        test::wait_until([&] { return test::on_main<Geometry>(app, [app] { return geometry_of(app); }) == wanted; }));
  });

  std::ifstream in(state_file);
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_NE(saved.str().find("\"main\""), std::string::npos) << saved.str();
  // The file must name `main` and must say nothing of the splash or of visibility.
  EXPECT_EQ(saved.str().find("splash"), std::string::npos) << saved.str();
  EXPECT_EQ(saved.str().find("visible"), std::string::npos) << saved.str();

  run_once(state_file, [&](const shell::Application& app) {
    // In the second run the restored geometry may settle after the window shows, so it is polled
    // for up to 5s before the exact check.
    EXPECT_TRUE(test::wait_until(
        [&] { return test::on_main<Geometry>(app, [app] { return geometry_of(app); }) == wanted; }, 5s));
    EXPECT_EQ(test::on_main<Geometry>(app, [app] { return geometry_of(app); }), wanted);
  });
}

// SIGTERM and SIGINT end the program as closing its window does: it ends with 0 and window
// `main`'s state is saved.
class EndSignal : public ::testing::TestWithParam<int> {};

// Sends itself SIGTERM or SIGINT; the run must still end with 0, with `main`'s geometry saved.
TEST_P(EndSignal, EndsTheProgramWithMainsStateSaved) {
  test::Sandbox sandbox;
  set_test_hosts("https://localhost:9", "127.0.0.1");
  const auto state_file = sandbox.path("config/.window-state.json");
  const Geometry wanted{140, 90, 910, 640};
  const int signal_number = GetParam();

  run_once(state_file, [&](const shell::Application& app) {
    test::on_main<int>(app, [app, wanted] {
      GtkWindow* w = app.window("main")->gtk_window();
      gtk_window_move(w, wanted.x, wanted.y);
      gtk_window_resize(w, wanted.width, wanted.height);
      return 0;
    });
    ASSERT_TRUE(
        test::wait_until([&] { return test::on_main<Geometry>(app, [app] { return geometry_of(app); }) == wanted; }));
    // The program runs inside the test process, so the signal goes to its own pid.
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    // The loop stops taking work once the program is ending.
    EXPECT_TRUE(test::wait_until([&] { return !app.post([] {}); }));
  });

  // The file is read back through the program's own reader, so the check compares parsed geometry
  // rather than text.
  auto saved = shell::read_window_states(state_file);
  ASSERT_TRUE(saved.contains("main"));
  const auto& main = saved.at("main");
  EXPECT_EQ((Geometry{main.x, main.y, main.width, main.height}), wanted);
}

// Each run is named after its signal, Sigterm or Sigint.
INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

}  // namespace
}  // namespace tn::app
