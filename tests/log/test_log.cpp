/*
 * Tests the process-wide logging calls and Guard. Lines sent before a destination exists are
 * discarded. set_destination succeeds only once, and Info, Warn and Error reach the destination
 * while Debug and Trace do not. Guard keeps a DailyLog alive and writes out its queue when
 * released.
 */
#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::log {
namespace {

using test::LogCapture;

// Drops the timestamp, whose width is fixed at 27 characters, so lines can be compared without the
// real time.
std::string without_time(const std::string& line) {
  return line.substr(std::string("2026-12-12T09:30:01.250000Z").size());
}

// The destination is process-wide and set once, so this one test walks through its whole life.
TEST(Log, ProcessWideDestination) {
  // No destination is set yet, so this line is discarded and not counted in the four below.
  info("nobody listens yet", {{"dropped", true}});

  auto capture = std::make_shared<LogCapture>();
  ASSERT_TRUE(set_destination(capture));
  info("scan started", {{"path", "/home/ann/designs"}, {"files", 12}});
  warn(Target{"threadnest_desktop::scan"}, "file skipped", {{"reason", display("too_large")}});
  error("the app could not start", {{"error", display("no display")}});
  debug("not written");
  trace(Target{"x"}, "not written");

  tn::test::Sandbox box;
  auto guard = start_daily_log(box.root());
  ASSERT_TRUE(guard.has_value());  // the file opens, but the first destination stays
  info("still captured");
  guard->release();

  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(without_time(lines[0]), "  INFO scan started path=\"/home/ann/designs\" files=12\n");
  EXPECT_EQ(without_time(lines[1]), "  WARN file skipped reason=too_large\n");
  EXPECT_EQ(without_time(lines[2]), " ERROR the app could not start error=no display\n");
  EXPECT_EQ(without_time(lines[3]), "  INFO still captured\n");
  // Index 10 separates date from time and index 26 ends the timestamp, which checks its shape.
  EXPECT_EQ(lines[0][10], 'T');
  EXPECT_EQ(lines[0][26], 'Z');
  // A second destination is refused once one is set.
  EXPECT_FALSE(set_destination(std::make_shared<LogCapture>()));
}

TEST(Log, GuardWritesOutWhatIsQueued) {
  tn::test::Sandbox box;
  auto log = DailyLog::open(box.root());
  ASSERT_TRUE(log.has_value());
  const auto file = (*log)->current_file();
  Guard guard(*log);
  for (int i = 0; i < 1000; ++i) (*log)->write_line("line\n");
  // The test's own handle is dropped first, so only the guard keeps the log alive, and release
  // must still write all 1000 lines.
  log->reset();
  guard.release();
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace tn::log
