#pragma once
// Runs the desktop program in the test's process with a driver thread that steers it, and
// watches the splash hand-off. Header only: it needs the desktop program's libraries, which
// only window tests link.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/splash.hpp"
#include "app/startup.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::test {

// Counts hand-offs and notes when the splash started and when `main` was shown.
struct HandOffWatch {
  std::atomic<int> count{0};
  app::SplashClock::time_point started{};  // written on the main thread before any reader looks
  std::atomic<app::SplashClock::time_point> shown_at{};

  void attach(app::SplashPorts& ports) {
    ports.now = [this, now = ports.now] {
      auto t = now();
      if (started == app::SplashClock::time_point{}) started = t;
      return t;
    };
    ports.show_and_focus_main = [this, show = ports.show_and_focus_main] {
      shown_at = app::SplashClock::now();
      ++count;
      show();
    };
  }
  std::chrono::nanoseconds shown_after() const { return shown_at.load() - started; }
};

// Options for a run whose window state is kept in `sandbox` and whose links open nothing (the
// opener says it did). The log goes nowhere until the test gives a sink.
inline app::StartOptions sandboxed_start(const Sandbox& sandbox, app::SplashTiming timing) {
  app::StartOptions options;
  options.timing = timing;
  options.window_state_file = sandbox.path("state/.window-state.json");
  options.opener = [](const std::string&) { return true; };
  options.log_sink = [](const app::log::Event&) {};
  return options;
}

// Keeps the ERROR events the program logs; read from any thread.
class ErrorLog {
 public:
  app::log::Sink sink() {
    return [this](const app::log::Event& event) {
      std::lock_guard lock(mutex_);
      if (event.level == app::log::Level::Error) events_.push_back(event);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<app::log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<app::log::Event> events_;
};

// Runs the program; `drive` runs on its own thread once the setup step is done, and the program
// ends when it returns (whatever it asserted on the way). The options' own `after_setup` runs
// first. Returns the program's exit code.
inline int run_with_driver(app::StartOptions options, std::function<void(const shell::Application&)> drive) {
  std::thread driver;
  options.after_setup = [&, before = std::move(options.after_setup)](const shell::Application& app) {
    if (before) before(app);
    driver = std::thread([&drive, app] {
      QuitAtEnd quit{app};
      drive(app);
    });
  };
  int code = app::run_program(options);
  if (driver.joinable()) driver.join();
  return code;
}

}  // namespace tn::test
