/*
 * Provides the real steady-clock sleeper, a manual clock for tests and a fixed-period ticker.
 * SystemSleeper blocks on a private condition variable whose predicate is never true, so only the
 * deadline or a stop request ends the wait. ManualClock keeps its list of blocked sleepers under
 * one mutex: sleep_until adds an entry, advance removes the entries whose deadline is reached, and
 * both notify the condition variable that wait_for_sleepers watches. Interval works with any
 * Sleeper and moves its deadline on after each tick.
 */
#include "core/runtime/clock.hpp"

namespace tn::runtime {
namespace {

class SystemSleeper final : public Sleeper {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (deadline == time_point::max()) {
      // The predicate is always false, so this wait returns only when stop is requested.
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    cv.wait_until(lock, stop, deadline, [] { return false; });
    // The result comes from the stop state, so a stop that arrives right at the deadline still
    // gives false.
    return !stop.stop_requested();
  }
};

}  // namespace

Sleeper& system_sleeper() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static auto* sleeper = new SystemSleeper();
  return *sleeper;
}

ManualClock::ManualClock() : now_(time_point(std::chrono::hours(1))) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (now_ >= deadline) return true;
  const std::uint64_t id = next_id_++;
  blocked_.push_back({id, deadline});
  // Wakes wait_for_sleepers so that it sees the new entry.
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  // advance() has already removed the entry when the deadline was reached.
  std::erase_if(blocked_, [id](const Entry& e) { return e.id == id; });
  // Notifies again after the removal, so that waiters see the smaller count.
  changed_.notify_all();
  return reached && !stop.stop_requested();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  std::erase_if(blocked_, [this](const Entry& e) { return e.deadline <= now_; });
  changed_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return blocked_.size() >= n; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return blocked_.size();
}

Interval::Interval(Sleeper& sleeper, Clock::duration period)
    : sleeper_(sleeper), period_(period), next_(sleeper.now() + period) {}

bool Interval::tick(std::stop_token stop) {
  if (!sleeper_.sleep_until(next_, std::move(stop))) return false;
  next_ += period_;
  const auto now = sleeper_.now();
  // With a 4s period, next at 10s and a wake at 19s, next becomes 14s, which has passed, so it
  // becomes 23s instead of firing at 14s and 18s in a burst.
  if (next_ <= now) next_ = now + period_;
  return true;
}

}  // namespace tn::runtime
