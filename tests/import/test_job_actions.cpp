/*
 * Checks how far a stored job has got and how a job is discarded, against a job store opened in a
 * sandbox. `job_progress` counts verified files against all files of a job, either under a guard
 * the caller holds or under one it takes itself. `discard_job` removes the job's rows and its
 * temporary folder, while `remove_temp_folder` removes only the folder. The `DiscardJob` fixture
 * redirects the user cache into the sandbox so that `scan::job_temp_dir` resolves there.
 */
#include "core/import/job_actions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/scan/temp_folders.hpp"
#include "tests/import/job_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::import {
namespace {

using test_fixture::insert_job;
using test_fixture::open_store;
using test_fixture::plain_items;

TEST(JobProgress, VerifiedOfAllFiles) {
  tn::test::Sandbox box;
  auto store = open_store(box);
  insert_job(store, "job-00001", plain_items(5));
  const std::pair<std::int64_t, FileState> states[] = {
      {0, FileState::verified}, {1, FileState::verified}, {2, FileState::failed}, {3, FileState::uploading}};
  ASSERT_TRUE(store.lock().set_file_states("job-00001", states));

  auto db = store.lock();
  // Of the five files, 0 and 1 are verified, 2 failed, 3 uploading and 4 still pending, so only
  // two count as done: {2, 5}.
  EXPECT_EQ(job_progress(db, "job-00001"), (JobProgress{2, 5}));
  // An unknown job is reported as no progress, {0, 0}, not as an error.
  EXPECT_EQ(job_progress(db, "no-such-job"), (JobProgress{0, 0}));
}

TEST(JobProgress, UnderALockOfItsOwn) {
  tn::test::Sandbox box;
  auto store = open_store(box);
  insert_job(store, "job-00001", plain_items(3));
  ASSERT_TRUE(store.lock().set_file_state("job-00001", 1, FileState::verified));
  // Passed the store rather than a guard, so the call locks it for itself; no guard may be held
  // here.
  EXPECT_EQ(job_progress(store, "job-00001"), (JobProgress{1, 3}));
}

// The temporary folders live under the user's cache; the test points it at its sandbox.
class DiscardJob : public ::testing::Test {
 protected:
  // Overwrite flag 1 replaces any value inherited from the environment.
  void SetUp() override { ::setenv("XDG_CACHE_HOME", box.path("cache").c_str(), 1); }
  // Unset again so that later tests do not resolve temporary folders into a sandbox that is gone.
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  tn::test::Sandbox box;
};

TEST_F(DiscardJob, RemovesTheRowsAndTheTemporaryFolder) {
  auto store = open_store(box);
  insert_job(store, "job-00001", plain_items(2));
  insert_job(store, "job-00002", plain_items(1));
  const auto folder = scan::job_temp_dir("job-00001");
  std::filesystem::create_directories(folder / "zip");
  // The sandbox writes paths relative to its root, so the absolute folder path is made relative
  // first.
  box.write((folder / "zip" / "a.pes").lexically_relative(box.root()).string(), "x");

  {
    auto db = store.lock();
    // The guard is dropped at the end of this block, because locking the store again on the same
    // thread while it is held throws.
    discard_job(db, "job-00001");
  }
  auto db = store.lock();
  auto job = db.load_job("job-00001");
  ASSERT_TRUE(job);
  // The read succeeds but finds no row: the outer result holds an empty optional.
  EXPECT_FALSE(job->has_value());
  EXPECT_EQ(db.load_files("job-00001"), std::vector<FileRow>{});
  EXPECT_FALSE(std::filesystem::exists(folder));
  auto other = db.load_job("job-00002");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_value());
}

TEST_F(DiscardJob, AJobWithoutAFolderOrRowsIsNoError) {
  auto store = open_store(box);
  auto db = store.lock();
  discard_job(db, "job-00009");
  // Removing a folder that was never created does not throw.
  remove_temp_folder("job-00009");
  auto job = db.load_job("job-00009");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->has_value());
}

TEST_F(DiscardJob, TheFolderAloneGoesWhenOnlyItIsRemoved) {
  auto store = open_store(box);
  insert_job(store, "job-00001", plain_items(1));
  const auto folder = scan::job_temp_dir("job-00001");
  std::filesystem::create_directories(folder);
  remove_temp_folder("job-00001");
  EXPECT_FALSE(std::filesystem::exists(folder));
  auto job = store.lock().load_job("job-00001");
  ASSERT_TRUE(job);
  // The job row survives: only the folder went.
  EXPECT_TRUE(job->has_value());
}

}  // namespace
}  // namespace tn::import
