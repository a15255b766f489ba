#pragma once
// The splash hand-off: the splash window gives way to window `main` once, at the first of the
// fallback timer and a finished trusted load in `main`, never sooner than the minimum after the
// splash opened. Timers sleep on threads of their own and post the hand-off to the main thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/application.hpp"

namespace tn::app {

using SplashClock = std::chrono::steady_clock;

struct SplashTiming {
  std::chrono::nanoseconds minimum = std::chrono::seconds(5);
  std::chrono::nanoseconds fallback = std::chrono::seconds(20);
};

// The minimum less the time since the splash opened, never below zero (nor above the minimum
// when the clock reads earlier than the start).
std::chrono::nanoseconds remaining_splash_time(SplashClock::time_point started, SplashClock::time_point now,
                                               std::chrono::nanoseconds minimum);

// What the hand-off needs of the world; the program's are made by `splash_ports`.
struct SplashPorts {
  std::function<SplashClock::time_point()> now;
  // Waits `delay` away from the main thread, then calls `fire` (from that thread).
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> fire)> start_timer;
  // Runs a task on the main thread; false when the loop takes no more work.
  std::function<bool(std::function<void()>)> post;
  std::function<void()> show_and_focus_main;  // main thread
  std::function<void()> close_splash;         // main thread
};

class SplashHandOff : public std::enable_shared_from_this<SplashHandOff> {
 public:
  SplashHandOff(SplashTiming timing, SplashPorts ports);

  // Takes the start time just before the splash window is built.
  void mark_started();
  // Starts the fallback timer (right after the splash window exists).
  void start_fallback();
  // The page-load handler of window `main`.
  void on_main_page_load(shell::PageLoad kind, const std::string& url);
  // Runs on the main thread; acts only the first time.
  void hand_off();

  bool handed_off() const { return handed_off_.load(); }
  SplashClock::time_point started() const { return started_; }

 private:
  void spawn_timer(std::chrono::nanoseconds delay);

  SplashTiming timing_;
  SplashPorts ports_;
  SplashClock::time_point started_{};
  std::atomic<bool> handed_off_{false};
};

// The real ports: the steady clock, a detached sleeping thread per timer, the application's
// main loop and its windows `main` and `splash`.
SplashPorts splash_ports(const shell::Application& app);

}  // namespace tn::app
