/*
 * Tests how upload concurrency follows outcomes. Each success adds to a streak, and the 100th
 * success in a row adds 8 permits to the base 8, once. Any other outcome resets the streak and
 * takes back the extra permits, but only those free at that moment.
 */
#include "core/import/upload_file_task.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tn::import {
namespace {

// A success outcome shared by every test.
const UploadOutcome kUploaded{UploadOutcome::Uploaded{"etag"}};

void succeed(UploadConcurrency& c, int times) {
  for (int i = 0; i < times; ++i) adapt_concurrency(c, kUploaded);
}

// Holds n permits of the semaphore until dropped.
std::vector<runtime::Semaphore::Permit> hold(UploadConcurrency& c, std::size_t n) {
  // try_acquire does not wait. A permit that cannot be had fails the test and leaves the vector
  // shorter.
  std::vector<runtime::Semaphore::Permit> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto permit = c.upload_permits.try_acquire();
    EXPECT_TRUE(permit);
    if (permit) held.push_back(std::move(*permit));
  }
  return held;
}

TEST(UploadConcurrency, NinetyNineSuccessesThenAFailureGiveNoBoost) {
  UploadConcurrency c;
  // 99 successes stay below the boost, so 8 permits remain and the failure has nothing to take
  // back.
  succeed(c, 99);
  EXPECT_EQ(c.upload_permits.available_permits(), 8u);
  adapt_concurrency(c, {UploadOutcome::Failed{"local_send_failed"}});
  EXPECT_EQ(c.success_streak.load(), 0u);
  EXPECT_FALSE(c.permits_boosted.load());
  EXPECT_EQ(c.upload_permits.available_permits(), 8u);
}

TEST(UploadConcurrency, TheHundredthSuccessAddsEightPermitsOnce) {
  UploadConcurrency c;
  // The 100th success brings the total to 16. Later successes lengthen the streak, which reaches
  // 150, but add no more permits.
  succeed(c, 100);
  EXPECT_TRUE(c.permits_boosted.load());
  EXPECT_EQ(c.upload_permits.available_permits(), 16u);
  succeed(c, 50);
  EXPECT_EQ(c.upload_permits.available_permits(), 16u);
  EXPECT_EQ(c.success_streak.load(), 150u);
}

TEST(UploadConcurrency, EveryOtherOutcomeTakesTheBoostAway) {
  const UploadOutcome others[] = {{UploadOutcome::Pending{}},
                                  {UploadOutcome::Failed{"local_missing"}},
                                  {UploadOutcome::StorageUnreachable{}},
                                  {UploadOutcome::Unreachable{}},
                                  {UploadOutcome::Stopped{}}};
  for (const auto& outcome : others) {
    // Traces each case by the outcome's variant index.
    SCOPED_TRACE(outcome.value.index());
    UploadConcurrency c;
    succeed(c, 100);
    adapt_concurrency(c, outcome);
    EXPECT_FALSE(c.permits_boosted.load());
    EXPECT_EQ(c.success_streak.load(), 0u);
    EXPECT_EQ(c.upload_permits.available_permits(), 8u);
    // A second failure has nothing more to take; the next 100 successes boost again.
    adapt_concurrency(c, outcome);
    EXPECT_EQ(c.upload_permits.available_permits(), 8u);
    succeed(c, 100);
    EXPECT_EQ(c.upload_permits.available_permits(), 16u);
  }
}

TEST(UploadConcurrency, TakeAwayOnlyTouchesFreePermits) {
  struct Case {
    std::size_t busy;
    std::size_t free_after;
    std::size_t total_after;  // once the busy ones are back
  };
  // 16 permits while boosted: 4 busy leave 12 free (4 after), 11 busy leave 5 free (0 after).
  const Case cases[] = {{4, 4, 8}, {11, 0, 11}, {0, 8, 8}, {16, 0, 16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.busy);
    UploadConcurrency c;
    succeed(c, 100);
    std::vector<runtime::Semaphore::Permit> busy = hold(c, k.busy);
    // A failure while boosted is what triggers the take-back.
    adapt_concurrency(c, {UploadOutcome::Failed{"local_send_failed"}});
    EXPECT_EQ(c.upload_permits.available_permits(), k.free_after);
    busy.clear();
    EXPECT_EQ(c.upload_permits.available_permits(), k.total_after);
  }
}

}  // namespace
}  // namespace tn::import
