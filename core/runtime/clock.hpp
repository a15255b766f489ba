#pragma once
// Steady time and sleeping, passed in so that schedules can be tested without waiting.
//
//   void poll(tn::runtime::Sleeper& sleeper, std::stop_token stop) {
//     while (sleeper.sleep_for(4s, stop)) { ... }      // false as soon as stop is requested
//   }
//   poll(tn::runtime::system_sleeper(), token);        // the program
//
//   tn::runtime::ManualClock clock;                    // a test
//   auto task = tn::runtime::spawn([&](std::stop_token s) { poll(clock, s); });
//   clock.wait_for_sleepers(1);                        // the task now sleeps on the clock
//   clock.advance(4s);                                 // and wakes, without any real wait
//
// A Clock only tells the time; a Sleeper also sleeps on it. Interval gives a steady tick.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tn::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class Sleeper : public Clock {
 public:
  // Sleeps until the clock reaches the deadline. Returns true when it did, false when stop was
  // requested first (also when it was requested on entry). time_point::max() sleeps until stopped.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;

  bool sleep_for(duration d, std::stop_token stop) { return sleep_until(now() + d, std::move(stop)); }
};

// The real steady clock; one instance for the whole process.
Sleeper& system_sleeper();

// A clock for tests: time moves only by advance(). Sleepers block until their deadline is reached.
class ManualClock final : public Sleeper {
 public:
  ManualClock();  // starts one hour after the steady epoch, so that now() - d stays meaningful

  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;

  // Moves time forward and wakes every sleeper whose deadline is reached. Those sleepers stop
  // counting as blocked at once, so a following wait_for_sleepers sees only new sleeps.
  void advance(duration d);

  // Waits (in real time, at most `limit`) until at least n sleepers are blocked on this clock.
  // Returns false when the limit passed first: a test that gets false has found a fault.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::size_t sleepers() const;

 private:
  struct Entry {
    std::uint64_t id;
    time_point deadline;
  };
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::vector<Entry> blocked_;
};

// Ticks every period on a sleeper. A tick that comes late does not make the next ones come in a
// burst: the schedule starts again from the late tick.
class Interval {
 public:
  Interval(Sleeper& sleeper, Clock::duration period);

  // Sleeps until the next tick; false when stop was requested first.
  bool tick(std::stop_token stop);

 private:
  Sleeper& sleeper_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tn::runtime
