/*
 * Tests the views over a job's file rows: building the map keyed by index, picking failed and
 * uploaded rows, filtering and naming failures, listing the ZIPs still to recheck, and writing
 * missing ZIP extraction folders again. Rows come from the row helper, so each rel_path follows
 * from its index alone.
 */
#include "core/import/file_views.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/scan/temp_folders.hpp"
#include "tests/import/zip_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::import {
namespace {

// Builds a row with rel_path dir/file<idx>.pes and, by default, a plain file origin. All other
// fields keep their defaults.
FileRow row(std::int64_t idx, FileState state, scan::FileOrigin origin = scan::FileOrigin::file("/f")) {
  FileRow r;
  r.idx = idx;
  r.rel_path = "dir/file" + std::to_string(idx) + ".pes";
  r.state = state;
  r.origin = std::move(origin);
  return r;
}

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BuildFileMap, LaterRowWithTheSameIndexReplacesTheEarlier) {
  auto first = row(3, FileState::pending);
  auto second = row(3, FileState::failed);
  // Index 3 appears twice and the later failed row wins, which leaves two entries.
  const auto files = build_file_map({first, row(4, FileState::pending), second});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(3).state, FileState::failed);
}

TEST(FileViews, FailedAndUploadedRows) {
  const auto files =
      build_file_map({row(0, FileState::failed), row(1, FileState::uploaded), row(2, FileState::verified),
                      row(3, FileState::uploaded), row(4, FileState::pending)});
  EXPECT_EQ(failed_indexes(files), std::vector<std::int64_t>{0});
  // Only the uploaded rows become done entries, each with an empty second field. Verified and
  // pending rows are left out.
  EXPECT_EQ(sorted(uploaded_as_done(files)), (std::vector<DoneEntry>{{1, ""}, {3, ""}}));
  EXPECT_TRUE(failed_indexes(build_file_map({row(0, FileState::pending)})).empty());
  EXPECT_TRUE(uploaded_as_done(FileMap{}).empty());
}

TEST(UnreportedFailures, KeepsWhatTheServerDidNotReport) {
  const FailureCodes codes{{3, "local_changed"}, {7, "local_failed"}};
  // The server reported failure 7, so only 3 remains. An empty reported list keeps both.
  EXPECT_EQ(unreported_failures(codes, {7}), (std::vector<FailureEntry>{{3, "local_changed"}}));
  EXPECT_EQ(sorted(unreported_failures(codes, {})),
            (std::vector<FailureEntry>{{3, "local_changed"}, {7, "local_failed"}}));
}

TEST(AppendFailureRows, SkipsIndexesTheJobDoesNotHold) {
  const auto files = build_file_map({row(1, FileState::failed), row(2, FileState::failed)});
  std::vector<FailureRow> rows{{"server.pes", "corrupt"}};
  // Rows are appended in the order of the failure list, each named by its rel_path from the map.
  // Index 9 is not in the job and is dropped. The rows already present stay first.
  append_failure_rows(rows, {{2, "local_missing"}, {9, "local_changed"}, {1, "local_failed"}}, files);
  EXPECT_EQ(rows,
            (std::vector<FailureRow>{
                {"server.pes", "corrupt"}, {"dir/file2.pes", "local_missing"}, {"dir/file1.pes", "local_failed"}}));
  std::vector<FailureRow> none;
  append_failure_rows(none, {{1, "local_missing"}}, FileMap{});
  EXPECT_TRUE(none.empty());
}

TEST(ZipsToRecheck, EachUnverifiedZipOnceInPathOrder) {
  std::vector<FileRow> rows;
  // 500 pending entries from one ZIP must still list that ZIP only once.
  for (int i = 0; i < 500; ++i) {
    rows.push_back(row(i, FileState::pending, scan::FileOrigin::zip("/in/b.zip", "x" + std::to_string(i))));
  }
  rows.push_back(row(500, FileState::pending, scan::FileOrigin::zip("/in/B.zip", "x")));
  rows.push_back(row(501, FileState::uploaded, scan::FileOrigin::zip("/in/a.zip", "x")));
  rows.push_back(row(502, FileState::verified, scan::FileOrigin::zip("/in/done.zip", "x")));
  rows.push_back(row(503, FileState::pending, scan::FileOrigin::file("/in/plain.pes")));
  rows.push_back(row(504, FileState::failed, scan::FileOrigin::zip("/in//b.zip", "y")));
  const auto zips = zips_to_recheck(build_file_map(rows));
  // Each ZIP with an unverified row appears once, and byte order puts B.zip before a.zip. The
  // verified done.zip and the plain file are absent, and /in//b.zip adds no entry of its own.
  EXPECT_EQ(zips, (std::vector<std::filesystem::path>{"/in/B.zip", "/in/a.zip", "/in/b.zip"}));
}

TEST(RecheckLocalFiles, LeavesAZipWithAnExistingFolderAlone) {
  test::Sandbox sandbox;
  // The ZIP does not exist: opening it would be the fault this test catches by leaving the
  // folder's contents as they were.
  const auto zip = sandbox.path("gone.zip").string();
  // The extraction folder exists but is empty. The check that it stays empty shows that recheck
  // did not try to refill it.
  const auto folder = scan::zip_extract_dir(sandbox.root(), zip);
  std::filesystem::create_directories(folder);
  const auto files = build_file_map({row(0, FileState::pending, scan::FileOrigin::zip(zip, "a.pes"))});
  recheck_local_files(files, sandbox.root());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(RecheckLocalFiles, WritesAMissingExtractionFolderAgain) {
  test::Sandbox sandbox;
  test_fixture::ZipEntries entries;
  for (int i = 0; i < 500; ++i) {
    entries.emplace_back("d/f" + std::to_string(i) + ".pes", "design " + std::to_string(i));
  }
  const auto zip = sandbox.path("in/pack.zip");
  test_fixture::write_zip(zip, entries);
  // A ZIP whose name differs only in case is rechecked too, and its entry is read back from its
  // own extraction folder path.
  const auto upper = sandbox.path("in/PACK.zip");
  test_fixture::write_zip(upper, {{"u.pes", "upper"}});

  std::vector<FileRow> rows;
  for (int i = 0; i < 500; ++i) {
    rows.push_back(row(i, FileState::pending, scan::FileOrigin::zip(zip.string(), entries[i].first)));
  }
  rows.push_back(row(500, FileState::pending, scan::FileOrigin::zip(upper.string(), "u.pes")));
  const auto temp = sandbox.path("job");
  // Neither extraction folder exists under temp yet, so recheck writes both from their ZIPs.
  recheck_local_files(build_file_map(rows), temp);

  const auto folder = scan::zip_extract_dir(temp, zip);
  EXPECT_EQ(test_fixture::read_file(folder / "d/f7.pes"), "design 7");
  EXPECT_EQ(test_fixture::read_file(folder / "d/f499.pes"), "design 499");
  EXPECT_EQ(test_fixture::read_file(scan::zip_extract_dir(temp, upper) / "u.pes"), "upper");
}

TEST(RecheckLocalFiles, JobWithoutZipsTouchesNothing) {
  test::Sandbox sandbox;
  const auto files = build_file_map({row(0, FileState::pending)});
  // With only plain files the temp root stays empty, so no folder is created.
  recheck_local_files(files, sandbox.root());
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.root()));
}

}  // namespace
}  // namespace tn::import
