/*
 * Tests how failure codes are kept for a run. A stored reason is normalized to a known local code.
 * Noting a failure records its code, marks the file failed, and queues it once for reporting,
 * keeping the first code given.
 */
#include "core/import/run_failures.hpp"

#include <gtest/gtest.h>

namespace tn::import {
namespace {

TEST(NormalizeFailReason, KeepsOnlyTheKnownLocalCodes) {
  struct Case {
    std::string_view stored;
    std::string_view expected;
  };
  // Only an exact match of a known code survives. Case changes, a trailing space, the empty reason
  // or any other word all become local_failed.
  const Case cases[] = {
      {"local_missing", "local_missing"},
      {"local_changed", "local_changed"},
      {"local_unreadable", "local_unreadable"},
      {"local_size_mismatch", "local_size_mismatch"},
      {"local_send_failed", "local_send_failed"},
      {"local_tries_used", "local_tries_used"},
      {"LOCAL_MISSING", "local_failed"},
      {"local_missing ", "local_failed"},
      {"", "local_failed"},
      {"stalled", "local_failed"},
      {"local_failed", "local_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_fail_reason(c.stored), c.expected) << "stored: '" << c.stored << "'";
  }
}

TEST(NoteFailure, FirstCodeStaysAndIsReportedOnce) {
  RunFailures failures;
  note_failure(failures, 4, "local_missing");
  // This second noting for index 4 changes neither the stored code nor the report list.
  note_failure(failures, 4, "local_changed");
  ASSERT_EQ(failures.unreported.size(), 1u);
  EXPECT_EQ(failures.unreported[0], (FailureEntry{4, "local_missing"}));
  EXPECT_EQ(failures.codes.at(4), "local_missing");
  EXPECT_TRUE(failures.failed_set.contains(4));
}

TEST(NoteFailure, FileFailedByTheServerGetsItsCodeWhenNotedLater) {
  RunFailures failures;
  // The file is already in failed_set without a code, yet noting still stores the code and reports
  // it. So being in failed_set alone does not count as already noted.
  failures.failed_set.insert(9);  // the server's verdict: no code, nothing to report
  note_failure(failures, 9, "local_tries_used");
  ASSERT_EQ(failures.unreported.size(), 1u);
  EXPECT_EQ(failures.unreported[0], (FailureEntry{9, "local_tries_used"}));
  EXPECT_EQ(failures.codes.at(9), "local_tries_used");
}

TEST(NoteFailure, UnreportedKeepsTheOrderOfNoting) {
  RunFailures failures;
  note_failure(failures, 7, "local_missing");
  note_failure(failures, 2, "local_send_failed");
  note_failure(failures, 5, "local_failed");
  // Reports follow the order of noting, 7, 2, 5, not the order of the indexes.
  ASSERT_EQ(failures.unreported.size(), 3u);
  EXPECT_EQ(failures.unreported[0].first, 7);
  EXPECT_EQ(failures.unreported[1].first, 2);
  EXPECT_EQ(failures.unreported[2].first, 5);
}

}  // namespace
}  // namespace tn::import
