#include "core/import/progress_estimate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tn::import {
namespace {

using namespace std::chrono_literals;

TEST(ProgressEstimate, FirstEstimateOfARunIsNone) {
  ProgressEstimate estimate;
  EXPECT_EQ(estimate.next(30, 100, 10s), std::nullopt);
}

TEST(ProgressEstimate, CountsOnlyFilesVerifiedSinceTheFirstEstimate) {
  ProgressEstimate estimate;
  estimate.next(30, 100, 5s);
  // 20 files in 120 s, 50 left.
  EXPECT_EQ(estimate.next(50, 100, 120s), 300u);
}

TEST(ProgressEstimate, BelowOneSecondTheRateIsPerSecond) {
  ProgressEstimate estimate;
  estimate.next(0, 100, 100ms);
  EXPECT_EQ(estimate.next(10, 100, 500ms), 9u);
}

TEST(ProgressEstimate, NoProgressSinceTheBaselineGivesNone) {
  ProgressEstimate estimate;
  estimate.next(40, 100, 1s);
  EXPECT_EQ(estimate.next(40, 100, 600s), std::nullopt);
  // A count that went down (a retry reset) is no progress either.
  EXPECT_EQ(estimate.next(35, 100, 700s), std::nullopt);
}

TEST(ProgressEstimate, CutsOffTheFraction) {
  ProgressEstimate estimate;
  estimate.next(0, 10, 0s);
  // 3 files in 2 s: 1.5 per second, 7 left: 4.67 s.
  EXPECT_EQ(estimate.next(3, 10, 2s), 4u);
}

TEST(ProgressEstimate, MoreVerifiedThanTotalLeavesNothing) {
  ProgressEstimate estimate;
  estimate.next(0, 10, 0s);
  EXPECT_EQ(estimate.next(12, 10, 2s), 0u);
}

TEST(ProgressEstimate, SaturatesAtTheLargestValue) {
  ProgressEstimate estimate;
  const auto total = std::numeric_limits<std::uint64_t>::max();
  estimate.next(0, total, 0s);
  // One file in a very long time with nearly 2^64 left.
  EXPECT_EQ(estimate.next(1, total, std::chrono::hours(24 * 365 * 100)), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tn::import
