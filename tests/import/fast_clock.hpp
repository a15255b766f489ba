#pragma once
// A manual clock whose time jumps ahead whenever something sleeps on it, so that a whole run's
// waits (pauses, retry back-off, finishing polls) pass in a moment of real time while keeping
// their order.
#include <chrono>
#include <thread>

#include "core/runtime/clock.hpp"

namespace tn::import::test_fixture {

class FastClock {
 public:
  explicit FastClock(std::chrono::milliseconds step = std::chrono::milliseconds(250))
      : advancer_([this, step](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock_.sleepers() > 0) clock_.advance(step);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}

  runtime::ManualClock& clock() { return clock_; }

 private:
  runtime::ManualClock clock_;
  std::jthread advancer_;  // last: stops before the clock goes
};

}  // namespace tn::import::test_fixture
