/*
 * Sorts files whose upload failed into a free list, which is re-asked without counting, and a
 * counted list. Answered ticket requests count the counted list and report the files that have
 * used up their allowance.
 */
#include "core/import/reasks.hpp"

namespace tn::import {

void Reasks::storage_unreachable(std::int64_t idx) { counted_.push_back(idx); }

void Reasks::unreachable(std::int64_t idx) {
  // The map entry starts at 0, so prior counts 0 to 24 go to the free list, and the 26th
  // unreachable upload is the first one counted.
  const std::uint32_t before = unreachable_counts_[idx]++;
  if (before < kFreeUnreachable) {
    free_.push_back(idx);
  } else {
    counted_.push_back(idx);
  }
}

std::vector<std::int64_t> Reasks::count_answered_request() {
  std::vector<std::int64_t> exhausted;
  for (auto idx : counted_) {
    const std::uint32_t before = reask_counts_[idx]++;
    // Prior counts run from 0, so a count of 9 or more means this is at least the 10th, and the
    // file is returned as exhausted.
    if (before >= kMostCounted - 1) exhausted.push_back(idx);
  }
  counted_.clear();
  return exhausted;
}

void Reasks::queue_for_tickets(std::deque<std::int64_t>& ticket_queue) {
  ticket_queue.insert(ticket_queue.end(), counted_.begin(), counted_.end());
  ticket_queue.insert(ticket_queue.end(), free_.begin(), free_.end());
  free_.clear();
}

}  // namespace tn::import
