/*
 * Pins the batch limit's rule. It starts at 2. Each run of eight replies in a row raises it by
 * one, up to 4, and resets the streak. Each throttle halves it, never below 1, and also resets the
 * streak.
 */
#include "core/import/batch_limit.hpp"

#include <gtest/gtest.h>

namespace tn::import {
namespace {

TEST(BatchLimit, EightRepliesInARowRaiseTheLimitUpToFour) {
  BatchLimit limit;
  EXPECT_EQ(limit.limit(), 2u);
  // Seven replies leave the limit at 2. The eighth raises it to 3 and sets the streak back to 0.
  for (int i = 0; i < 7; ++i) limit.note_reply();
  EXPECT_EQ(limit.limit(), 2u);
  limit.note_reply();
  EXPECT_EQ(limit.limit(), 3u);
  EXPECT_EQ(limit.streak(), 0u);
  for (int i = 0; i < 8; ++i) limit.note_reply();
  EXPECT_EQ(limit.limit(), 4u);
  for (int i = 0; i < 8; ++i) limit.note_reply();
  EXPECT_EQ(limit.limit(), 4u);
  EXPECT_EQ(limit.streak(), 0u);
}

TEST(BatchLimit, ThrottlingHalvesDownToOneAndRestartsTheStreak) {
  BatchLimit limit;
  for (int i = 0; i < 16; ++i) limit.note_reply();
  limit.note_reply();
  ASSERT_EQ(limit.limit(), 4u);
  limit.note_throttled();
  EXPECT_EQ(limit.limit(), 2u);
  EXPECT_EQ(limit.streak(), 0u);
  limit.note_throttled();
  EXPECT_EQ(limit.limit(), 1u);
  limit.note_throttled();
  EXPECT_EQ(limit.limit(), 1u);
}

// 3 halved with integer division gives 1.
TEST(BatchLimit, ThreeRaisedThenThrottledGivesOne) {
  BatchLimit limit;
  for (int i = 0; i < 8; ++i) limit.note_reply();
  ASSERT_EQ(limit.limit(), 3u);
  limit.note_throttled();
  EXPECT_EQ(limit.limit(), 1u);
}

}  // namespace
}  // namespace tn::import
