/*
 * Tests for the diagnostics helpers that build a support report. log_tail gathers the newest lines
 * from the ".log" files in a folder, and jobs_summary describes each import job. diagnostics_text
 * joins a header, the OS, the WebView, the jobs and the log tail into one text, and os_line reads
 * an os-release style file. Each test writes its input files into a fresh Sandbox and checks the
 * exact text that comes back.
 */
#include "app/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include "tests/import/job_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::diagnostics {
namespace {

// Builds one line per number in [from, from + count), each ending in a newline; ("old ", 0, 2)
// gives "old 0\nold 1\n".
std::string numbered_lines(const std::string& prefix, int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Same lines without the last newline, which matches how log_tail joins lines; every call here
// passes a positive count, so there is a newline to drop.
std::string expected_lines(const std::string& prefix, int from, int count) {
  std::string out = numbered_lines(prefix, from, count);
  out.pop_back();
  return out;
}

// 250 lines exist and 200 come back: the last 50 of the older file (50..99), then all 150 of the
// newer one, oldest first and joined by single newlines.
TEST(LogTail, TakesTheNewestLinesAcrossDailyFiles) {
  test::Sandbox box;
  box.write("logs/threadnest.2026-12-12.log", numbered_lines("old ", 0, 100));
  box.write("logs/threadnest.2026-12-13.log", numbered_lines("new ", 0, 150));
  EXPECT_EQ(log_tail(box.path("logs")), expected_lines("old ", 50, 50) + "\n" + expected_lines("new ", 0, 150));
}

// The newest file alone holds 500 lines, so only its last 200 (300..499) are returned and the
// older file's bytes never appear. Lines of about 900 characters make those 200 lines far longer
// than one read.
TEST(LogTail, ALargeNewestFileIsEnoughAlone) {
  test::Sandbox box;
  box.write("logs/threadnest.2026-12-12.log", "\xff\xfe not read\n");
  // Long lines, so that the tail spans several read blocks.
  box.write("logs/threadnest.2026-12-13.log", numbered_lines(std::string(900, 'x') + " ", 0, 500));
  EXPECT_EQ(log_tail(box.path("logs")), expected_lines(std::string(900, 'x') + " ", 300, 200));
}

// Only names ending in lowercase ".log" with a stem count, so "old.LOG", "notes.txt" and ".log"
// are skipped. The broken file adds nothing, carriage returns are dropped, and a last line without
// a newline is kept. The expected order puts "notes.log" first, which follows the file names and
// not the order they were written.
TEST(LogTail, NamesCarriageReturnsAndBrokenFiles) {
  test::Sandbox box;
  box.write("logs/threadnest.2026-12-13.log", "a\r\nb\r\n");
  box.write("logs/notes.log", "note\n");
  box.write("logs/old.LOG", "not a log\n");
  box.write("logs/notes.txt", "not a log\n");
  box.write("logs/.log", "no extension\n");
  box.write("logs/threadnest.2026-12-14.log", "\xc3\x28 broken\n");
  box.write("logs/threadnest.2026-12-15.log", "unterminated");
  EXPECT_EQ(log_tail(box.path("logs")), "note\na\nb\nunterminated");
  // A folder that does not exist gives an empty tail rather than an error.
  EXPECT_EQ(log_tail(box.path("missing")), "");
}

// A null store and a store with no jobs both give an empty summary.
TEST(JobsSummary, NewestFirstWithCountsInStateOrder) {
  test::Sandbox box;
  EXPECT_EQ(jobs_summary(nullptr), "");
  auto store = import::test_fixture::open_store(box);
  EXPECT_EQ(jobs_summary(&store), "");
  import::test_fixture::insert_job(store, "job-a", import::test_fixture::plain_items(3));
  {
    auto db = store.lock();
    ASSERT_TRUE(db.set_file_state("job-a", 0, import::FileState::verified));
    ASSERT_TRUE(db.set_file_state("job-a", 1, import::FileState::uploaded));
    ASSERT_TRUE(db.set_job_state("job-a", import::JobState::finished));
  }
  // Item 2 was never moved, so it still counts as pending; each state with items is listed with
  // its count.
  EXPECT_EQ(jobs_summary(&store), R"(finished {"pending": 1, "uploaded": 1, "verified": 1})");
  import::test_fixture::insert_job(store, "job-b", {});
  // A job with no items shows its state and an empty map, and jobs are separated by "; ".
  std::string summary = jobs_summary(&store);
  // Jobs of the same second come in no set order.
  EXPECT_TRUE(summary == R"(review {}; finished {"pending": 1, "uploaded": 1, "verified": 1})" ||
              summary == R"(finished {"pending": 1, "uploaded": 1, "verified": 1}; review {})")
      << summary;
}

// With the last two parts empty, the text still has every line, including the bare "Import jobs: "
// and the log header.
TEST(Diagnostics, TheTextHasItsSixParts) {
  DiagnosticsParts parts{"Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64", "2.50.1", "", ""};
  EXPECT_EQ(diagnostics_text(parts),
            "Threadnest desktop 1.3.0 (linux / direct)\n"
            "OS: linux x86_64 Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64\n"
            "WebView: 2.50.1\n"
            "Import jobs: \n"
            "--- last 200 log lines ---\n");
  parts.os_line = "";
  // An empty OS description leaves the fixed platform prefix and its trailing space in place.
  EXPECT_NE(diagnostics_text(parts).find("OS: linux x86_64 \n"), std::string::npos);
}

// PRETTY_NAME is taken without its quotes and is followed by a space and more text.
TEST(Diagnostics, OsLineReadsPrettyName) {
  test::Sandbox box;
  box.write("os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  std::string line = os_line(box.path("os-release"));
  EXPECT_TRUE(line.starts_with("Debian GNU/Linux 12 (bookworm) ")) << line;
  EXPECT_GT(line.size(), std::string("Debian GNU/Linux 12 (bookworm) ").size());
  // When the file is missing the line must not begin with a space, so an absent name leaves no
  // stray separator.
  EXPECT_FALSE(os_line(box.path("missing")).starts_with(" "));
}

}  // namespace
}  // namespace tn::app::diagnostics
