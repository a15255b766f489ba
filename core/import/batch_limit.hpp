#pragma once
// How many batch completion calls of one run may be under way at once: between 1 and 4,
// raised after 8 answered calls in a row, halved by every 429 or 503. Shared by the batch
// sender and every batch task, so it sits behind its own lock.
#include <cstdint>
#include <mutex>

namespace tn::import {

class BatchLimit {
 public:
  static constexpr unsigned kStart = 2;
  static constexpr unsigned kMost = 4;
  static constexpr std::uint32_t kStreakToRaise = 8;

  unsigned limit() const;
  std::uint32_t streak() const;

  void note_reply();      // a batch task ended with a reply
  void note_throttled();  // a batch call was answered 429 or 503

 private:
  mutable std::mutex mutex_;
  unsigned limit_ = kStart;
  std::uint32_t streak_ = 0;
};

}  // namespace tn::import
