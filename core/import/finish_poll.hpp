#pragma once
// When the runner stops polling the completion call at the end of a run: the server said it
// is finished, nothing is left to link, linking stopped going down for three polls in a row,
// or files stayed in checking for the wait limit.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tn::import {

class FinishPollState {
 public:
  using Clock = std::chrono::steady_clock;

  FinishPollState(std::chrono::nanoseconds retry_delay_cap, std::chrono::nanoseconds finish_wait_limit);

  // After an answered poll: none when finishing ends, else the wait before the next poll
  // (zero: poll again at once).
  std::optional<std::chrono::nanoseconds> after_answer(bool finished, std::uint64_t to_link, std::uint64_t checking,
                                                       Clock::time_point now);

  std::uint32_t stalled_polls() const { return stalled_polls_; }

 private:
  std::chrono::nanoseconds retry_delay_cap_;
  std::chrono::nanoseconds finish_wait_limit_;
  std::chrono::nanoseconds poll_delay_;
  std::optional<Clock::time_point> first_checking_;
  std::uint64_t last_to_link_ = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t stalled_polls_ = 0;
};

}  // namespace tn::import
