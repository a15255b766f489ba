/*
 * Decides after each answered completion poll whether to stop or how long to wait. With nothing in
 * checking it polls again at once, but ends on the third answer in a row whose to_link did not
 * fall; with files in checking it waits 2, 4, 8, then 15 s, each capped by retry_delay_cap, until
 * finish_wait_limit has passed since checking was first seen.
 */
#include "core/import/finish_poll.hpp"

#include <algorithm>

namespace tn::import {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::nanoseconds kFirstPollDelay = 2s;
constexpr std::chrono::nanoseconds kLongestPollDelay = 15s;
constexpr std::uint32_t kMostStalledPolls = 2;
}  // namespace

FinishPollState::FinishPollState(std::chrono::nanoseconds retry_delay_cap, std::chrono::nanoseconds finish_wait_limit)
    : retry_delay_cap_(retry_delay_cap), finish_wait_limit_(finish_wait_limit), poll_delay_(kFirstPollDelay) {}

std::optional<std::chrono::nanoseconds> FinishPollState::after_answer(bool finished, std::uint64_t to_link,
                                                                      std::uint64_t checking, Clock::time_point now) {
  if (finished || to_link == 0) return std::nullopt;
  if (checking == 0) {
    // last_to_link_ starts at the largest uint64, so a first answer counts as a fall; to_link 10,
    // 10, 10, 10 ends on the fourth.
    if (to_link >= last_to_link_) {
      if (++stalled_polls_ > kMostStalledPolls) return std::nullopt;
    } else {
      stalled_polls_ = 0;
    }
    last_to_link_ = to_link;
    return std::chrono::nanoseconds::zero();
  }
  if (!first_checking_) first_checking_ = now;
  if (now - *first_checking_ >= finish_wait_limit_) return std::nullopt;
  const auto wait = std::min(poll_delay_, retry_delay_cap_);
  poll_delay_ = std::min(poll_delay_ * 2, kLongestPollDelay);
  last_to_link_ = to_link;
  return wait;
}

}  // namespace tn::import
