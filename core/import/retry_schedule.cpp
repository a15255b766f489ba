/*
 * Sorts API errors into counted, uncounted and final retries. It hands out waits that start at one
 * second, or at the cap if that is smaller, and double up to the cap. Uncounted failures still
 * double the wait.
 */
#include "core/import/retry_schedule.hpp"

#include <algorithm>

namespace tn::import {

using namespace std::chrono_literals;

RetryKind retry_kind(const api::ApiError& error) {
  if (error.is(api::ApiError::Kind::Offline)) return RetryKind::Uncounted;
  if (error.is(api::ApiError::Kind::Failed) && (error.status == 429 || error.status >= 500)) {
    return RetryKind::Counted;
  }
  return RetryKind::Final;
}

RetrySchedule::RetrySchedule(std::chrono::nanoseconds cap, std::uint32_t limit)
    : cap_(cap), limit_(limit), delay_(first_delay()) {}

std::chrono::nanoseconds RetrySchedule::first_delay() const { return std::min<std::chrono::nanoseconds>(1s, cap_); }

std::optional<std::chrono::nanoseconds> RetrySchedule::after_failure(RetryKind kind) {
  if (kind == RetryKind::Final) return std::nullopt;
  // Example with limit 3: counted failures 1 to 3 get a wait, and the 4th returns none.
  if (kind == RetryKind::Counted && ++tries_ > limit_) return std::nullopt;
  const auto wait = delay_;
  // Example with a cap of 5 s: the waits are 1, 2, 4, 5, 5 seconds.
  delay_ = std::min(delay_ * 2, cap_);
  return wait;
}

void RetrySchedule::reset() {
  tries_ = 0;
  delay_ = first_delay();
}

}  // namespace tn::import
