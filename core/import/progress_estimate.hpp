#pragma once
// The time estimate of the "importing" progress event: files verified since the run's first
// estimate, divided by the whole time since the run started, so it starts high and settles.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tn::import {

class ProgressEstimate {
 public:
  // Seconds left, or none while nothing was verified since the first call of the run.
  std::optional<std::uint64_t> next(std::uint64_t verified, std::uint64_t total, std::chrono::nanoseconds elapsed);

 private:
  std::optional<std::uint64_t> baseline_;
};

}  // namespace tn::import
