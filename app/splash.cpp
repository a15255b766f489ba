/*
 * Decides when the splash window gives way to `main`. Either the fallback timer or a finished
 * trusted load in `main` starts a timer. The load's timer waits out the rest of the minimum splash
 * time. Each timer posts hand_off to the main loop, and only the first acts. mark_started must
 * precede the main page's load, since remaining time is measured from it. The object must be owned
 * by a shared_ptr, because spawn_timer calls shared_from_this.
 */
#include "app/splash.hpp"

#include <thread>

#include "app/policy.hpp"
#include "core/http/url.hpp"
#include "shell/failure.hpp"

namespace tn::app {

std::chrono::nanoseconds remaining_splash_time(SplashClock::time_point started, SplashClock::time_point now,
                                               std::chrono::nanoseconds minimum) {
  // A clock running backwards counts as no time elapsed. With a 1500 ms minimum and 400 ms
  // elapsed, 1100 ms remain; with 2 s elapsed, 0 remains.
  auto elapsed =
      now < started ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(now - started);
  return elapsed >= minimum ? std::chrono::nanoseconds(0) : minimum - elapsed;
}

SplashHandOff::SplashHandOff(SplashTiming timing, SplashPorts ports) : timing_(timing), ports_(std::move(ports)) {}

void SplashHandOff::mark_started() { started_ = ports_.now(); }

void SplashHandOff::start_fallback() { spawn_timer(timing_.fallback); }

void SplashHandOff::on_main_page_load(shell::PageLoad kind, const std::string& url) {
  if (kind != shell::PageLoad::Finished) return;
  auto parsed = http::parse_url(url);
  // An unparsable or untrusted URL leaves the hand-off to the fallback timer.
  if (!parsed || !is_trusted_origin(*parsed)) return;
  spawn_timer(remaining_splash_time(started_, ports_.now(), timing_.minimum));
}

void SplashHandOff::hand_off() {
  // exchange makes this one-shot when both timers fire.
  if (handed_off_.exchange(true)) return;
  if (ports_.show_and_focus_main) ports_.show_and_focus_main();
  if (ports_.close_splash) ports_.close_splash();
}

void SplashHandOff::spawn_timer(std::chrono::nanoseconds delay) {
  // The timer owns a reference, so the hand-off outlives every timer that may still fire.
  ports_.start_timer(delay, [self = shared_from_this()] {
    self->ports_.post([self] { self->hand_off(); });  // a loop that has ended is no failure
  });
}

SplashPorts splash_ports(const shell::Application& app) {
  SplashPorts ports;
  ports.now = [] { return SplashClock::now(); };
  ports.start_timer = [](std::chrono::nanoseconds delay, std::function<void()> fire) {
    shell::spawn_detached([delay, fire = std::move(fire)] {
      // A zero or negative delay fires at once on the detached thread.
      if (delay > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(delay);
      fire();
    });
  };
  // Weak handles: the windows hold this hand-off, and it must not hold the application.
  auto weak = app.weak();
  ports.post = [weak](std::function<void()> task) {
    auto live = weak.lock();
    return live && live->post(std::move(task));
  };
  ports.show_and_focus_main = [weak] {
    auto live = weak.lock();
    if (!live) return;
    if (auto main = live->window("main")) {
      main->show();
      main->focus();
    }
  };
  ports.close_splash = [weak] {
    auto live = weak.lock();
    if (!live) return;
    if (auto splash = live->window("splash")) splash->close();
  };
  return ports;
}

}  // namespace tn::app
