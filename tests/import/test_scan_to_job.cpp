/*
 * Tests the step that scans a folder or a chosen ZIP and saves the result as a job in review. Each
 * test opens a job store in a sandbox with a fixed clock. It then checks the saved job and file
 * rows, the private temp folders, and behaviour on a failed or stopped scan or save. Also tested:
 * the worker-count table, the thread-safe throttle on progress reports, and the mapping from scan
 * progress to status changes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/import/file_views.hpp"
#include "core/import/import_records.hpp"
#include "core/import/scan_to_job.hpp"
#include "core/scan/text.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/scan_fixtures.hpp"

namespace tn::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scan::ScanError;
using scan::ScanProgress;
using scan::ScanProgressFn;
using scan::zip_extract_dir;

TEST(HashWorkerCount, Table) {
  // A reported count of 0 gives 4 workers. Other counts are kept between 2 and 8, so 1 becomes 2
  // and 64 becomes 8.
  const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 2}, {2, 2}, {5, 5}, {8, 8}, {64, 8}};
  for (auto [reported, workers] : cases) EXPECT_EQ(hash_worker_count(reported), workers) << reported;
}

class ScanToJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock always returns the same value, so any time the store writes is the same in every
    // run.
    auto opened = open_job_store(box.path("imports.sqlite3"), [] { return 1700000000; });
    ASSERT_TRUE(opened.has_value());
    store.emplace(std::move(*opened));
  }
  fs::path temp_root() const { return box.path("cache/tmp"); }

  tn::test::Sandbox box;
  std::optional<JobStore> store;
  std::stop_source stop;
  // Progress callback for tests that do not look at progress.
  ScanProgressFn ignore = [](const ScanProgress&) {};
};

TEST_F(ScanToJob, StoresTheResultAsAJobInReview) {
  auto folder = box.path("My Roses");
  box.write("My Roses/a.pes", "A");
  box.write("My Roses/sub/b.zip", tn::test::simple_zip({{"in.pes", "I"}, {"x.rar", "R"}}));
  // The final true asks for the root folder to be kept, which the loaded job shows as keep_root.
  ScanRequest request{"job-1", folder.native(), std::nullopt, true};
  auto outcome = scan_to_job(request, *store, stop.get_token(), ignore, temp_root());
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_FALSE(outcome.save_error.has_value());

  fs::path job_temp = temp_root() / "threadnest-import-job-1";
  // Both the shared temp root and the job's own folder must be made readable and writable only by
  // their owner (mode 0700).
  for (const fs::path& p : {temp_root(), job_temp}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }

  auto db = store->lock();
  auto job = db.load_job("job-1");
  ASSERT_TRUE(job.has_value() && job->has_value());
  EXPECT_EQ((*job)->root_path, folder.native());
  EXPECT_EQ((*job)->root_name, "My Roses");
  EXPECT_EQ((*job)->state, tn::import::JobState::review);
  EXPECT_TRUE((*job)->keep_root);
  // The RAR inside the ZIP is skipped and named by its path through the ZIP, counted under
  // other_archive.
  EXPECT_EQ((*job)->skipped_json, R"({"byKind":{"other_archive":1},"names":{"other_archive":["sub/b.zip/x.rar"]}})");
  auto files = db.load_files("job-1");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), outcome.result->items.size());
  // Rows come back in scan order, with idx equal to the item's position.
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& row = (*files)[i];
    const auto& item = outcome.result->items[i];
    EXPECT_EQ(row.idx, static_cast<std::int64_t>(i));
    EXPECT_EQ(row.rel_path, item.rel_path);
    EXPECT_EQ(row.sha256, item.sha256);
    EXPECT_EQ(row.origin, item.origin);
    EXPECT_EQ(row.size, item.size);
  }
  // The extracted copy is where the stored origin says.
  auto zip_row = std::ranges::find(*files, std::string("sub/b.zip/in.pes"), &FileRow::rel_path);
  ASSERT_NE(zip_row, files->end());
  const auto& origin = std::get<tn::scan::FileOrigin::Zip>(zip_row->origin.value);
  EXPECT_TRUE(fs::is_regular_file(zip_extract_dir(job_temp, origin.zip_path) / origin.inner));
}

// The folder name holds a byte that does not form text. The stored ZIP path must still reach the
// same file after the extraction folders are gone.
TEST_F(ScanToJob, AChosenZipWhosePathIsNotTextOpensAgainAfterARestart) {
  const std::string id = "job-zip";
  box.write("caf\xe9/chosen.zip", tn::test::simple_zip({{"a.pes", "A"}, {"b.pes", "B"}}));
  const std::string path = box.path("caf\xe9/chosen.zip").native();
  ASSERT_TRUE(scan_to_job(ScanRequest{id, path, std::nullopt, false}, *store, stop.get_token(), ignore, temp_root())
                  .result.has_value());
  auto rows = store->lock().load_files(id);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // A restart takes the extraction folders away; the next run writes them again from the ZIP.
  const fs::path job_temp = temp_root() / ("threadnest-import-" + id);
  fs::remove_all(job_temp);
  // Rechecking rebuilds the job folder from the ZIP named in each row's origin.
  recheck_local_files(build_file_map(*rows), job_temp);
  for (const auto& row : *rows) {
    const auto& origin = std::get<tn::scan::FileOrigin::Zip>(row.origin.value);
    EXPECT_EQ(origin.zip_path, path);
    EXPECT_TRUE(fs::is_regular_file(zip_extract_dir(job_temp, origin.zip_path) / origin.inner)) << row.rel_path;
  }
}

TEST_F(ScanToJob, FailuresStoreNothing) {
  ScanRequest missing{"job-2", box.path("nowhere").native(), std::nullopt, false};
  auto outcome = scan_to_job(missing, *store, stop.get_token(), ignore, temp_root());
  // A path that does not exist fails as CannotOpen.
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, ScanError::Kind::CannotOpen);

  box.write("f/a.pes", "A");
  // The stop is requested before the scan starts, so it ends as Stopped at once.
  stop.request_stop();
  ScanRequest stopped{"job-3", box.path("f").native(), std::nullopt, false};
  outcome = scan_to_job(stopped, *store, stop.get_token(), ignore, temp_root());
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, ScanError::Kind::Stopped);
  auto jobs = store->lock().list_jobs();
  ASSERT_TRUE(jobs.has_value());
  // Neither failure left a job in the store.
  EXPECT_TRUE(jobs->empty());
}

TEST_F(ScanToJob, OnlyLimitsTheScanToOnePart) {
  box.write("f/A/a.pes", "A");
  box.write("f/B/b.pes", "B");
  box.write("f/root.pes", "R");
  // Only names part B and an empty entry. The result keeps B's file and the top-level file and
  // drops A's.
  ScanRequest part{"job-4", box.path("f").native(), std::vector<std::string>{"B", ""}, false};
  auto outcome = scan_to_job(part, *store, stop.get_token(), ignore, temp_root());
  ASSERT_TRUE(outcome.result.has_value());
  std::vector<std::string> rel;
  for (const auto& item : outcome.result->items) rel.push_back(item.rel_path);
  std::ranges::sort(rel);
  EXPECT_EQ(rel, (std::vector<std::string>{"B/b.pes", "root.pes"}));
}

TEST_F(ScanToJob, AFailedSaveIsReportedWithTheResult) {
  box.write("f/a.pes", "A");
  ScanRequest first{"same-id", box.path("f").native(), std::nullopt, false};
  ASSERT_FALSE(scan_to_job(first, *store, stop.get_token(), ignore, temp_root()).save_error.has_value());
  // The second scan with the same id still returns its result. Only the save fails, and that is
  // reported beside the result.
  auto again = scan_to_job(first, *store, stop.get_token(), ignore, temp_root());
  EXPECT_TRUE(again.result.has_value());
  EXPECT_TRUE(again.save_error.has_value());
}

TEST(ScanProgressThrottle, PassesOneReportPerGap) {
  tn::runtime::ManualClock clock;
  std::vector<ScanProgress> passed;
  auto report = report_scan_progress(clock, [&](const ScanProgress& p) { passed.push_back(p); });
  const ScanProgress a{ScanProgress::Finding{1, 1}};
  const ScanProgress b{ScanProgress::Finding{2, 2}};
  const ScanProgress c{ScanProgress::Checking{1, 1, 2}};
  const ScanProgress done{ScanProgress::Done{2, 2, 2}};
  // A report passes only when 200 ms have gone by since the last one that passed. The final Done
  // report gets no exception.
  report(a);  // the first always passes
  clock.advance(199ms);
  report(b);  // dropped
  clock.advance(1ms);
  report(c);  // 200 ms after the last one passed
  clock.advance(150ms);
  report(done);  // dropped, even the final one
  EXPECT_EQ(passed, (std::vector<ScanProgress>{a, c}));
}

// Eight threads send 800 reports while the clock stands still, so exactly one may pass. Its
// callback throws, and the throttle must keep the exception in, or a jthread would end the
// program.
TEST(ScanProgressThrottle, ManyThreadsAtOnceAndAFailingStatus) {
  tn::runtime::ManualClock clock;
  std::atomic<int> passed{0};
  auto report = report_scan_progress(clock, [&](const ScanProgress&) {
    ++passed;
    throw std::runtime_error("status window gone");
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) report(ScanProgress{ScanProgress::Checking{1, 1, 1}});
      });
    }
  }
  EXPECT_EQ(passed.load(), 1);
}

TEST(ScanStatusChange, Table) {
  // The middle count of each progress value is dropped. Done maps to "checking" with its final
  // counts, 3 of 3.
  EXPECT_EQ(scan_status_change({ScanProgress::Finding{3, 99}}),
            (ScanStatusChange{"finding", 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(scan_status_change({ScanProgress::Checking{1, 99, 3}}), (ScanStatusChange{"checking", std::nullopt, 1, 3}));
  EXPECT_EQ(scan_status_change({ScanProgress::Done{3, 99, 3}}), (ScanStatusChange{"checking", std::nullopt, 3, 3}));
}

}  // namespace
}  // namespace tn::import
