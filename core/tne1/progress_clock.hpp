#pragma once
// The progress clock of one upload attempt, shared by the encrypting worker, the body stream and
// the stall watchdog (each on its own thread), so its changing fields are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tn::tne1 {

class ProgressClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // `now` reads the monotonic clock; tests hand in their own.
  explicit ProgressClock(Now now = [] { return std::chrono::steady_clock::now(); });

  TimePoint started_at() const { return started_at_; }
  std::uint64_t last_progress_ms() const { return last_progress_ms_.load(std::memory_order_relaxed); }
  bool all_sent() const { return all_sent_.load(std::memory_order_relaxed); }
  TimePoint now() const { return now_(); }

  // Records that the transfer moved just now.
  void stamp();
  // The body stream has handed the object's whole length to the HTTP client.
  void set_all_sent() { all_sent_.store(true, std::memory_order_relaxed); }
  // Time since the last stamp (since the start when none), never negative.
  std::chrono::milliseconds idle() const;

 private:
  std::uint64_t elapsed_ms() const;

  Now now_;
  TimePoint started_at_;
  std::atomic<std::uint64_t> last_progress_ms_{0};
  std::atomic<bool> all_sent_{false};
};

}  // namespace tn::tne1
