#pragma once
// Internal to the runtime: waiting for a condition that may also end at a deadline on a Sleeper or
// at a stop request. A condition variable cannot wake a thread that sleeps on a (manual) clock, so
// such waiters leave a stop source here that the notifier triggers.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/runtime/clock.hpp"

namespace tn::runtime {

// Why a wait ended without what it waited for.
enum class WaitError {
  Closed,    // a channel whose senders are all gone and that holds nothing more
  Empty,     // nothing to wait for (an empty task set), or nothing there yet (a try_ call)
  TimedOut,  // the deadline on the clock was reached
  Stopped,   // the stop token asked to stop
};

namespace detail {

class Waitable {
 public:
  // Call with the owner's lock held.
  void notify_all() {
    cv_.notify_all();
    for (auto* source : wakers_) source->request_stop();
  }

  enum class Result { Ready, TimedOut, Stopped };

  // Waits with `lock` (the owner's lock) until ready() holds, stop is requested or, with a
  // sleeper, its clock reaches the deadline. ready() is checked first and wins over the others.
  template <class Ready>
  Result wait(std::unique_lock<std::mutex>& lock, Ready ready, std::stop_token stop, Sleeper* sleeper = nullptr,
              Clock::time_point deadline = Clock::time_point::max()) {
    if (sleeper == nullptr) {
      return cv_.wait(lock, stop, ready) ? Result::Ready : Result::Stopped;
    }
    for (;;) {
      if (ready()) return Result::Ready;
      if (stop.stop_requested()) return Result::Stopped;
      if (sleeper->now() >= deadline) return Result::TimedOut;
      std::stop_source wake;
      wakers_.push_back(&wake);
      bool reached = false;
      {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        lock.unlock();
        reached = sleeper->sleep_until(deadline, wake.get_token());
        lock.lock();
      }
      std::erase(wakers_, &wake);
      if (ready()) return Result::Ready;
      if (stop.stop_requested()) return Result::Stopped;
      if (reached) return Result::TimedOut;
    }
  }

 private:
  std::condition_variable_any cv_;
  std::vector<std::stop_source*> wakers_;
};

inline WaitError to_wait_error(Waitable::Result r) {
  return r == Waitable::Result::TimedOut ? WaitError::TimedOut : WaitError::Stopped;
}

}  // namespace detail
}  // namespace tn::runtime
