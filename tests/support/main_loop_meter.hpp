#pragma once
// Measures what a stretch of work costs a running program: the peak growth of its resident
// memory and the longest gap between two ticks of a short main-loop timer (a stall).
#include <glib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "shell/application.hpp"

namespace tn::test {

// The process's resident memory in KiB, from /proc; -1 when it cannot be read.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// start() and stop() are called from a thread other than the main one.
class MainLoopMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MainLoopMeter(shell::Application app) : app_(std::move(app)) {}
  MainLoopMeter(const MainLoopMeter&) = delete;
  MainLoopMeter& operator=(const MainLoopMeter&) = delete;

  void start() {
    before_ = resident_kib();
    peak_ = before_.load();
    gap_us_ = 0;
    running_ = true;
    sampler_ = std::thread([this] {
      while (running_) {
        long now = resident_kib();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::promise<void> armed;
    auto done = armed.get_future();
    bool posted = app_.post([this, &armed] {
      last_ = Clock::now();
      source_ = g_timeout_add(
          5,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<MainLoopMeter*>(data);
            auto now = Clock::now();
            long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_).count();
            if (gap > self->gap_us_) self->gap_us_ = gap;
            self->last_ = now;
            return G_SOURCE_CONTINUE;
          },
          this);
      armed.set_value();
    });
    if (posted) done.wait();  // a program that has stopped taking work has no loop to measure
  }

  // Peak growth in MiB and the longest gap in ms.
  std::pair<long, long> stop() {
    std::promise<void> disarmed;
    auto done = disarmed.get_future();
    bool posted = source_ != 0 && app_.post([this, &disarmed] {
      g_source_remove(source_);
      source_ = 0;
      disarmed.set_value();
    });
    if (posted) done.wait();
    running_ = false;
    sampler_.join();
    return {(peak_ - before_) / 1024, gap_us_ / 1000};
  }

 private:
  shell::Application app_;
  std::thread sampler_;
  std::atomic<bool> running_{false};
  std::atomic<long> before_{0}, peak_{0}, gap_us_{0};
  Clock::time_point last_;
  guint source_ = 0;
};

}  // namespace tn::test
