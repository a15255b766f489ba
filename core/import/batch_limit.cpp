/*
 * Keeps the concurrency limit and the streak of answered calls together under one lock.
 */
#include "core/import/batch_limit.hpp"

#include <algorithm>

namespace tn::import {

unsigned BatchLimit::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::uint32_t BatchLimit::streak() const {
  std::lock_guard lock(mutex_);
  return streak_;
}

void BatchLimit::note_reply() {
  std::lock_guard lock(mutex_);
  // Eight replies in a row raise the limit by one, up to kMost: 2 becomes 3.
  if (++streak_ >= kStreakToRaise) {
    streak_ = 0;
    limit_ = std::min(limit_ + 1, kMost);
  }
}

void BatchLimit::note_throttled() {
  std::lock_guard lock(mutex_);
  streak_ = 0;
  // Halved and never below 1: 3 gives 1.
  limit_ = std::max(limit_ / 2, 1u);
}

}  // namespace tn::import
