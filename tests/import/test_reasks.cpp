/*
 * Tests how files that could not be reached are held for another ticket request. Some outcomes are
 * counted, others are free until a limit. The queue pass copies them into the ticket queue.
 * Answered requests then fail counted files that keep coming back.
 */
#include "core/import/reasks.hpp"

#include <gtest/gtest.h>

namespace tn::import {
namespace {

using Indexes = std::vector<std::int64_t>;

// Each pass reports the same index as counted and answers once. Nine answers fail nothing; the
// tenth answer returns index 3 as failed.
TEST(Reasks, StorageUnreachableEveryPassFailsAtTheTenthAnsweredRequest) {
  Reasks reasks;
  std::deque<std::int64_t> queue;
  for (int pass = 1; pass <= 9; ++pass) {
    reasks.storage_unreachable(3);
    reasks.queue_for_tickets(queue);
    EXPECT_EQ(reasks.count_answered_request(), Indexes{}) << "pass " << pass;
  }
  reasks.storage_unreachable(3);
  EXPECT_EQ(reasks.count_answered_request(), Indexes{3});
}

// The first 25 plain unreachable outcomes for one index stay free. The 26th puts it into the
// counted list.
TEST(Reasks, UnreachableIsFreeForTwentyFiveOutcomesThenCounted) {
  Reasks reasks;
  for (int i = 0; i < 25; ++i) reasks.unreachable(8);
  EXPECT_EQ(reasks.free().size(), 25u);
  EXPECT_TRUE(reasks.counted().empty());
  reasks.unreachable(8);
  EXPECT_EQ(reasks.counted(), Indexes{8});
}

TEST(Reasks, QueueTakesACopyOfCountedAndEmptiesFree) {
  Reasks reasks;
  reasks.storage_unreachable(1);
  reasks.unreachable(2);
  reasks.storage_unreachable(5);
  std::deque<std::int64_t> queue{9};
  reasks.queue_for_tickets(queue);
  // Entries already queued stay first, then counted ones in the order noted, then free ones.
  // Counted entries stay listed after the copy.
  EXPECT_EQ(queue, (std::deque<std::int64_t>{9, 1, 5, 2}));
  EXPECT_EQ(reasks.counted(), (Indexes{1, 5}));
  EXPECT_TRUE(reasks.free().empty());
  EXPECT_TRUE(reasks.waiting());
  reasks.count_answered_request();
  EXPECT_FALSE(reasks.waiting());
}

TEST(Reasks, AnAnswerWithNothingCountedFailsNothing) {
  Reasks reasks;
  // Only counted entries can fail. Index 4 went to the free list, so the answer returns nothing.
  EXPECT_EQ(reasks.count_answered_request(), Indexes{});
  reasks.unreachable(4);
  EXPECT_EQ(reasks.count_answered_request(), Indexes{});
}

}  // namespace
}  // namespace tn::import
