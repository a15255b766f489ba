#pragma once
// Files whose upload did not reach storage, asked for again with a fresh ticket after the
// outstanding pause. Network loss is forgiven for a file's first 25 such uploads of a run; after
// that, and for a storage that cannot be reached while the API answers, every answered ticket
// request that still finds the file waiting counts, and the tenth such count fails it.
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace tn::import {

class Reasks {
 public:
  static constexpr std::uint32_t kFreeUnreachable = 25;
  static constexpr std::uint32_t kMostCounted = 10;

  void storage_unreachable(std::int64_t idx);  // the API answered, the storage did not
  void unreachable(std::int64_t idx);          // neither could be reached

  // An answered ticket request: counts every file waiting in the counted list and empties it.
  // Gives the files that have now been asked for too often, in list order; they fail.
  std::vector<std::int64_t> count_answered_request();

  bool waiting() const { return !counted_.empty() || !free_.empty(); }
  // After the outstanding pause: a copy of the counted list (kept, to be counted at the next
  // answer) and then the free list (emptied) go to the back of the ticket queue.
  void queue_for_tickets(std::deque<std::int64_t>& ticket_queue);

  const std::vector<std::int64_t>& counted() const { return counted_; }
  const std::vector<std::int64_t>& free() const { return free_; }

 private:
  std::vector<std::int64_t> counted_;
  std::vector<std::int64_t> free_;
  std::unordered_map<std::int64_t, std::uint32_t> reask_counts_;
  std::unordered_map<std::int64_t, std::uint32_t> unreachable_counts_;
};

}  // namespace tn::import
