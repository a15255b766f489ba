/*
 * Tests the retry backoff. Counted failures double the wait from 1 s up to the cap and give up
 * after the try limit. Uncounted failures wait without using tries. A final failure gives up at
 * once, and reset brings back both the count and the first wait.
 */
#include "core/import/retry_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Stops at the first failure that gives up, so the returned size is the number of waits granted
// before that point.
std::vector<nanoseconds> waits(RetrySchedule& schedule, RetryKind kind, int n) {
  std::vector<nanoseconds> out;
  for (int i = 0; i < n; ++i) {
    auto wait = schedule.after_failure(kind);
    if (!wait) break;
    out.push_back(*wait);
  }
  return out;
}

TEST(RetrySchedule, WaitsDoubleUpToTheCap) {
  RetrySchedule schedule(30s, 20);
  // With a 30 s cap the waits run 1, 2, 4, 8 and 16 s; the next doubling, 32 s, is cut to 30 s.
  const std::vector<nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(waits(schedule, RetryKind::Counted, 7), expected);
}

TEST(RetrySchedule, TheTwentyFirstCountedFailureGivesUp) {
  RetrySchedule schedule(30s, 20);
  EXPECT_EQ(waits(schedule, RetryKind::Counted, 20).size(), 20u);
  EXPECT_EQ(schedule.after_failure(RetryKind::Counted), std::nullopt);
}

TEST(RetrySchedule, ConnectFailuresAreWaitedOutWithoutCount) {
  RetrySchedule schedule(30s, 20);
  // All 100 uncounted failures still get a wait, and the delay climbs to the cap, yet the try
  // count stays at 0.
  EXPECT_EQ(waits(schedule, RetryKind::Uncounted, 100).size(), 100u);
  EXPECT_EQ(schedule.tries(), 0u);
  EXPECT_EQ(schedule.next_delay(), 30s);
}

TEST(RetrySchedule, FinalFailureGivesUpAtOnce) {
  RetrySchedule schedule(30s, 20);
  EXPECT_EQ(schedule.after_failure(RetryKind::Final), std::nullopt);
}

TEST(RetrySchedule, SuccessBringsCountAndWaitBack) {
  RetrySchedule schedule(30s, 20);
  waits(schedule, RetryKind::Counted, 5);
  schedule.reset();
  EXPECT_EQ(schedule.tries(), 0u);
  EXPECT_EQ(schedule.after_failure(RetryKind::Counted), nanoseconds(1s));
}

TEST(RetrySchedule, CapBelowOneSecondIsTheFirstWait) {
  RetrySchedule schedule(300ms, 20);
  // The first wait is never above the cap, so a 300 ms cap is used from the first failure on.
  EXPECT_EQ(schedule.after_failure(RetryKind::Counted), nanoseconds(300ms));
  EXPECT_EQ(schedule.after_failure(RetryKind::Counted), nanoseconds(300ms));
}

}  // namespace
}  // namespace tn::import
