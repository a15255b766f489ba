#pragma once
// The wait schedule of the import's retried API calls (tickets, batch completion, finishing
// polls): 429 and 5xx count against the limit, a failure to connect is waited out without a
// count, anything else is final. Waits start at 1 s and double up to the cap.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/api/api_error.hpp"

namespace tn::import {

enum class RetryKind { Counted, Uncounted, Final };

// 429 and every status from 500 (599 of a broken transfer included) count; Offline does not.
RetryKind retry_kind(const api::ApiError& error);

class RetrySchedule {
 public:
  RetrySchedule(std::chrono::nanoseconds cap, std::uint32_t limit);

  // The wait before the next try, or none when the call gives up.
  std::optional<std::chrono::nanoseconds> after_failure(RetryKind kind);
  // An answered call: the count and the wait start again.
  void reset();

  std::uint32_t tries() const { return tries_; }
  std::chrono::nanoseconds next_delay() const { return delay_; }

 private:
  std::chrono::nanoseconds first_delay() const;

  std::chrono::nanoseconds cap_;
  std::uint32_t limit_;
  std::uint32_t tries_ = 0;
  std::chrono::nanoseconds delay_;
};

}  // namespace tn::import
