/*
 * Estimates the seconds left for the files still to verify. The first call of a run stores its
 * verified count as the baseline. The rate is the number of files verified past that baseline,
 * divided by the elapsed seconds, with the time taken as at least one second.
 */
#include "core/import/progress_estimate.hpp"

#include <algorithm>
#include <limits>

namespace tn::import {

std::optional<std::uint64_t> ProgressEstimate::next(std::uint64_t verified, std::uint64_t total,
                                                    std::chrono::nanoseconds elapsed) {
  std::uint64_t progress = 0;
  if (!baseline_) {
    baseline_ = verified;
  } else if (verified > *baseline_) {
    progress = verified - *baseline_;
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1'000'000'000.0;
  // Example: baseline 100, verified 160, elapsed 30 s, total 400. The rate is 60 / 30 = 2 per
  // second, 240 files remain, and the estimate is 120 s.
  const double rate = static_cast<double>(progress) / std::max(seconds, 1.0);
  if (!(rate > 0.0)) return std::nullopt;
  // If verified is above total, no files remain, and the estimate is 0.
  const std::uint64_t remaining = total > verified ? total - verified : 0;
  const double estimate = static_cast<double>(remaining) / rate;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (estimate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace tn::import
