#pragma once
// A sleeper that never waits: each sleep moves its own time to the deadline at once and is
// written down, so a test can read the schedule a piece of code slept.
#include <chrono>
#include <mutex>
#include <vector>

#include "core/runtime/clock.hpp"

namespace tn::test {

class RecordingSleeper final : public runtime::Sleeper {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    if (deadline == time_point::max()) return false;
    sleeps_.push_back(deadline > now_ ? deadline - now_ : duration::zero());
    if (deadline > now_) now_ = deadline;
    return true;
  }
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void forget_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1)};
  std::vector<duration> sleeps_;
};

}  // namespace tn::test
