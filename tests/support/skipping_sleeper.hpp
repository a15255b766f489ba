#pragma once
// A sleeper for tests whose sleeps return at once: its time is the real steady clock plus every
// sleep skipped so far (and any jump a test adds), and it records each sleep it was asked for.
// Unlike a manual clock, work between sleeps still sees real time pass.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "core/runtime/clock.hpp"

namespace tn::test {

class SkippingSleeper final : public runtime::Sleeper {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + offset_;
  }

  bool sleep_until(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      const duration wait = std::max(duration::zero(), deadline - (std::chrono::steady_clock::now() + offset_));
      offset_ += wait;
      sleeps_.push_back(wait);
      hook = on_sleep_;
    }
    if (hook) hook();
    return true;
  }

  // Moves time on without a sleep.
  void jump(duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }
  // Runs after every sleep (outside the lock), e.g. to jump.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  duration offset_{0};
  std::vector<duration> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace tn::test
