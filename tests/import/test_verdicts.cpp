/*
 * Tests how the server's per-file verdicts are written to the job store. A retry requeues the
 * file, or fails it once the tries are used up. Verified clears it from the failure record. Other
 * verdicts mark it failed without a local code. A store error stops the list, keeping what was
 * already written.
 */
#include "core/import/verdicts.hpp"

#include <gtest/gtest.h>

#include "tests/import/job_fixture.hpp"

namespace tn::import {
namespace {

using namespace test_fixture;

class Verdicts : public ::testing::Test {
 protected:
  // Each test starts with one job of six plain files, indexes 0 to 5.
  Verdicts() : store(open_store(sandbox)) { insert_job(store, job, plain_items(6)); }

  void add_tries(std::int64_t idx, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store.lock().add_try(job, idx));
  }
  StoreResult<void> apply(std::vector<api::Outcome> outcomes) {
    return apply_outcomes(store, job, outcomes, failures, ticket_queue);
  }
  FileRow file(std::int64_t idx) { return file_row(store, job, idx); }

  tn::test::Sandbox sandbox;
  JobStore store;
  std::string job = "job-1";
  RunFailures failures;
  std::deque<std::int64_t> ticket_queue;
};

TEST_F(Verdicts, RetryBelowTheTryLimitQueuesTheFileAgain) {
  add_tries(1, 3);
  // Applying the retry adds a try, so 3 becomes 4. That is below the limit, so the file is pending
  // and back in the ticket queue.
  ASSERT_TRUE(apply({{1, "retry", std::nullopt}}));
  EXPECT_EQ(file(1).state, FileState::pending);
  EXPECT_EQ(file(1).tries, 4u);
  EXPECT_EQ(ticket_queue, std::deque<std::int64_t>{1});
  EXPECT_TRUE(failures.failed_set.empty());
}

TEST_F(Verdicts, RetryAtTheTryLimitFailsTheFileAsTriesUsed) {
  add_tries(2, 4);
  // Four tries plus the one added by this retry make 5. This fails the file with local_tries_used,
  // which is queued for reporting.
  ASSERT_TRUE(apply({{2, "retry", std::nullopt}}));
  EXPECT_EQ(file(2).state, FileState::failed);
  EXPECT_EQ(file(2).tries, 5u);
  EXPECT_TRUE(ticket_queue.empty());
  EXPECT_EQ(failures.unreported, (std::vector<FailureEntry>{{2, "local_tries_used"}}));
}

TEST_F(Verdicts, VerifiedTakesAFileOutOfTheFailureRecord) {
  note_failure(failures, 3, kLocalSendFailed);
  ASSERT_TRUE(apply({{3, "verified", std::nullopt}}));
  EXPECT_EQ(file(3).state, FileState::verified);
  EXPECT_FALSE(failures.failed_set.contains(3));
  EXPECT_FALSE(failures.codes.contains(3));
  // Verified removes index 3 from failed_set and codes, but not from the list already waiting to
  // be reported.
  EXPECT_EQ(failures.unreported.size(), 1u);  // already waiting to be reported: it stays
}

TEST_F(Verdicts, OtherWordsFailTheFileUnlessNotExpected) {
  struct Case {
    std::int64_t idx;
    std::string result;
    std::optional<std::string> reason;
    FileState expected;
    bool in_failed_set;
  };
  const Case cases[] = {
      {0, "failed", "not_expected", FileState::pending, false}, {1, "failed", "NOT_EXPECTED", FileState::failed, true},
      {2, "failed", std::nullopt, FileState::failed, true},     {3, "Verified", std::nullopt, FileState::failed, true},
      {4, "later", std::nullopt, FileState::pending, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply({{c.idx, c.result, c.reason}}));
    EXPECT_EQ(file(c.idx).state, c.expected) << c.result;
    EXPECT_EQ(failures.failed_set.contains(c.idx), c.in_failed_set) << c.result;
  }
  // The server's failures carry no code of ours and are not reported back.
  EXPECT_TRUE(failures.codes.empty());
  EXPECT_TRUE(failures.unreported.empty());
}

TEST_F(Verdicts, StoreFailureStopsTheListKeepingWhatCameBefore) {
  const auto applied =
      apply({{0, "verified", std::nullopt}, {99, "retry", std::nullopt}, {1, "verified", std::nullopt}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, StoreError::Kind::NoRow);
  EXPECT_EQ(file(0).state, FileState::verified);
  EXPECT_EQ(file(1).state, FileState::pending);
}

}  // namespace
}  // namespace tn::import
