/*
 * Tests the end of a run: which file rows get a final state written, and which job state follows
 * from the server's answer and the number of failures.
 */
#include "core/import/run_end.hpp"

#include <gtest/gtest.h>

namespace tn::import {
namespace {

using States = std::vector<std::pair<std::int64_t, FileState>>;

// Builds a map of n empty rows, keyed and indexed 0 to n - 1.
FileMap map_of(int n) {
  FileMap files;
  for (int i = 0; i < n; ++i) {
    FileRow row;
    row.idx = i;
    files.emplace(i, row);
  }
  return files;
}

TEST(FinalFileStates, AllVerifiedMakesEveryOtherFileVerified) {
  // Indexes 1 and 3 come from the two failure sets and are written as failed. Rows 0 and 2 become
  // verified only because the last argument is true.
  EXPECT_EQ(
      final_file_states(map_of(4), {1}, {3}, true),
      (States{{0, FileState::verified}, {1, FileState::failed}, {2, FileState::verified}, {3, FileState::failed}}));
}

TEST(FinalFileStates, WithoutAllVerifiedOnlyFailuresAreWritten) {
  EXPECT_EQ(final_file_states(map_of(4), {}, {0, 2}, false), (States{{0, FileState::failed}, {2, FileState::failed}}));
  EXPECT_EQ(final_file_states(map_of(4), {}, {}, false), States{});
}

TEST(FinalFileStates, ServerFailureOutsideTheMapIsNotWritten) {
  // Index 9 is not in the map, so only row 0 gets a state.
  EXPECT_EQ(final_file_states(map_of(1), {}, {9}, true), (States{{0, FileState::verified}}));
}

TEST(FinalJobState, ByServerStatusAndFailures) {
  // Once the server is done, any failure count above zero means needs_retry. Without that, the job
  // is paused whatever the count.
  EXPECT_EQ(final_job_state(true, 0), JobState::finished);
  EXPECT_EQ(final_job_state(true, 2), JobState::needs_retry);
  EXPECT_EQ(final_job_state(false, 0), JobState::paused);
  EXPECT_EQ(final_job_state(false, 5), JobState::paused);
}

}  // namespace
}  // namespace tn::import
