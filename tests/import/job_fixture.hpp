/*
 * Helpers that open the job store in a test sandbox, put a scanned job into it and read one file
 * row back. Each helper turns a failed store result into a std::runtime_error, so a test stops at
 * the first store error without checking results itself.
 */
#pragma once
// A job store in a sandbox holding one scanned job, for the runner's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/import/job_store.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::import::test_fixture {

inline JobStore open_store(const tn::test::Sandbox& sandbox) {
  auto store = open_job_store(sandbox.path("imports.sqlite3"));
  if (!store) throw std::runtime_error("store: " + store.error().text());
  return *std::move(store);
}

// Files "f<i>.pes" of 10 bytes each, read from `dir` (they need not exist).
inline std::vector<scan::ScanItem> plain_items(int n, const std::string& dir = "/nowhere") {
  std::vector<scan::ScanItem> items;
  for (int i = 0; i < n; ++i) {
    const auto name = "f" + std::to_string(i) + ".pes";
    // Each item gets a 64-character string of '0' and a size of 10, so the items differ only in
    // name and path; nothing here opens the files.
    items.push_back(scan::ScanItem{name, std::string(64, '0'), scan::FileOrigin::file(dir + "/" + name), 10});
  }
  return items;
}

inline void insert_job(const JobStore& store, const std::string& job_id, const std::vector<scan::ScanItem>& items,
                       const std::string& skipped = R"({"byKind":{},"names":{}})") {
  // The job goes in with root path "/root" and root name "root". The default skip summary is the
  // text skipped_json writes when nothing was skipped.
  auto done = store.lock().insert_scanned_job(job_id, "/root", "root", skipped, false, items);
  if (!done) throw std::runtime_error("insert: " + done.error().text());
}

inline FileRow file_row(const JobStore& store, const std::string& job_id, std::int64_t idx) {
  auto rows = store.lock().load_files(job_id);
  if (!rows) throw std::runtime_error("load: " + rows.error().text());
  // Linear search over every row of the job. An index the job lacks throws rather than yielding a
  // default row.
  for (auto& row : *rows) {
    if (row.idx == idx) return row;
  }
  throw std::runtime_error("no file " + std::to_string(idx));
}

}  // namespace tn::import::test_fixture
