/*
 * Tests DailyLog, where callers queue lines and a writer thread appends them to a file named after
 * the current UTC day in one folder. The wall clock is injected, so tests can move the day or hold
 * the writer while it reads the time. Retention of old daily files runs when the log opens and
 * again on each change of day, before the new file is created. flush waits for the queue to empty
 * within a limit, writes after close or after a writer failure are counted as dropped, and a full
 * queue drops lines rather than blocking.
 */
#include "core/log/daily_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/failure_hook.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days counts UTC days, so the result is the given UTC wall time.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only whole seconds of the modification time are read, so a utimensat call earlier in the test
// decides the order retention sees.
std::optional<FileTime> modification_time(const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileTime(seconds(info.st_mtim.tv_sec));
}

// A wall clock the test sets; readable from the writer thread.
struct TestClock {
  // Atomic because the test thread sets it while the writer thread reads it.
  std::atomic<system_clock::time_point> now;
  // The function captures this, so the TestClock must outlive the log.
  WallClock fn() {
    return [this] { return now.load(); };
  }
};

// The name follows the UTC date only: a millisecond before midnight still gives the same day.
TEST(DailyLog, FileNameIsTheUtcDate) {
  EXPECT_EQ(daily_file_name(at(2026, 12, 12, 0, 0, 0)), "threadnest.2026-12-12.log");
  EXPECT_EQ(daily_file_name(at(2026, 12, 12, 23, 59, 59) + 999ms), "threadnest.2026-12-12.log");
  EXPECT_EQ(daily_file_name(at(2027, 1, 1, 0, 0, 0)), "threadnest.2027-01-01.log");
}

// The existing file is appended to, not truncated. Each flush comes before the clock moves, so the
// writer has read the old time for the earlier line.
TEST(DailyLog, AppendsToTheDaysFileAndMovesOnAtUtcMidnight) {
  tn::test::Sandbox box;
  TestClock clock;
  clock.now = at(2026, 12, 12, 23, 59, 59);
  box.write("threadnest.2026-12-12.log", "from an earlier start\n");
  auto log = DailyLog::open(box.root(), {.now = clock.fn()});
  ASSERT_TRUE(log.has_value()) << log.error();
  (*log)->write_line("before midnight\n");
  ASSERT_TRUE((*log)->flush(10s));
  clock.now = at(2026, 12, 13, 0, 0, 0);
  (*log)->write_line("after midnight\n");
  ASSERT_TRUE((*log)->flush(10s));
  EXPECT_EQ((*log)->current_file(), box.path("threadnest.2026-12-13.log"));

  // The next day's file cannot be opened (a folder has its name): lines stay in the open file.
  fs::create_directory(box.path("threadnest.2026-12-14.log"));
  // One second into the 14th, so the writer tries to change files and fails.
  clock.now = at(2026, 12, 14, 0, 0, 1);
  (*log)->write_line("still here\n");
  (*log)->close();

  EXPECT_EQ(read(box.path("threadnest.2026-12-12.log")), "from an earlier start\nbefore midnight\n");
  EXPECT_EQ(read(box.path("threadnest.2026-12-13.log")), "after midnight\nstill here\n");
  (*log)->write_line("after close\n");
  EXPECT_EQ((*log)->dropped(), 1u);
}

// Ten old files and today's new one: retention leaves the six with the latest times (days 05 to
// 10), then today's file makes seven. Names that don't fit the pattern are left alone.
TEST(DailyLog, OpeningRunsRetentionFirst) {
  tn::test::Sandbox box;
  for (int i = 0; i < 10; ++i) {
    const auto file = box.write(fmt::format("threadnest.2026-11-{:02}.log", i + 1), "");
    const struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  box.write("notes.log", "");
  box.write("threadnest.txt", "");
  TestClock clock;
  clock.now = at(2026, 12, 12, 9, 0, 0);
  auto log = DailyLog::open(box.root(), {.now = clock.fn(), .creation_time = modification_time});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(
      names(box.root()),
      (std::vector<std::string>{"notes.log", "threadnest.2026-11-05.log", "threadnest.2026-11-06.log",
                                "threadnest.2026-11-07.log", "threadnest.2026-11-08.log", "threadnest.2026-11-09.log",
                                "threadnest.2026-11-10.log", "threadnest.2026-12-12.log", "threadnest.txt"}));
}

// Six files from the 1st to the 6th plus today's make seven. At midnight the oldest, the 1st, goes
// before the 13th's file is created.
TEST(DailyLog, ChangeOfDayRunsRetentionBeforeTheNewFile) {
  tn::test::Sandbox box;
  TestClock clock;
  clock.now = at(2026, 12, 12, 23, 0, 0);
  for (int i = 0; i < 6; ++i) {
    const auto file = box.write(fmt::format("threadnest.2026-12-{:02}.log", i + 1), "");
    const struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // Today's file is the seventh and the newest: nothing goes at the start.
  auto log = DailyLog::open(box.root(), {.now = clock.fn(), .creation_time = modification_time});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(names(box.root()).size(), 7u);
  clock.now = at(2026, 12, 13, 0, 0, 0);
  (*log)->write_line("new day\n");
  ASSERT_TRUE((*log)->flush(10s));
  const auto kept = names(box.root());
  EXPECT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.front(), "threadnest.2026-12-02.log");
  EXPECT_EQ(kept.back(), "threadnest.2026-12-13.log");
}

// The error text names the folder that could not be used.
TEST(DailyLog, AFolderThatIsMissingGivesAnError) {
  tn::test::Sandbox box;
  auto log = DailyLog::open(box.path("missing"));
  ASSERT_FALSE(log.has_value());
  EXPECT_NE(log.error().find("missing"), std::string::npos);
}

TEST(DailyLog, AFullQueueDropsNewLinesWithoutBlocking) {
  tn::test::Sandbox box;
  // The writer reads the clock before each line; holding the clock holds the writer.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool entered = false;
    bool open = false;
  } gate;
  // armed is still false while the log opens, so any clock reads during open return at once.
  auto log = DailyLog::open(box.root(), {.now = [&gate] {
                              std::unique_lock lock(gate.mutex);
                              if (gate.armed) {
                                gate.entered = true;
                                gate.changed.notify_all();
                                gate.changed.wait(lock, [&] { return gate.open; });
                              }
                              return at(2026, 12, 12, 9, 0, 0);
                            }});
  ASSERT_TRUE(log.has_value());
  {
    std::lock_guard lock(gate.mutex);
    gate.armed = true;
  }
  (*log)->write_line("taken by the writer\n");
  {
    std::unique_lock lock(gate.mutex);
    // The wait is bounded, so a writer that never reads the clock fails the test instead of
    // hanging it.
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.entered; }));
  }
  // The writer is held with an empty queue: exactly the capacity fits, the rest is dropped.
  for (std::size_t i = 0; i < kQueueCapacity + 5; ++i) (*log)->write_line("queued\n");
  EXPECT_EQ((*log)->dropped(), 5u);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  ASSERT_TRUE((*log)->flush(30s));
  const std::string text = read((*log)->current_file());
  // The held line plus exactly kQueueCapacity queued lines reach the file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(kQueueCapacity + 1));
  EXPECT_TRUE(text.starts_with("taken by the writer\nqueued\n"));
}

// The clock throws on the writer thread: its message goes to the process failure handler, the
// writer ends, and later lines are dropped.
TEST(DailyLog, AWriterThatFailsIsReportedAndHoldsNobodyUp) {
  tn::test::Sandbox box;
  std::mutex mutex;
  std::vector<std::string> reported;
  tn::runtime::set_unexpected_failure_handler([&](std::string_view what) {
    std::lock_guard lock(mutex);
    reported.emplace_back(what);
  });
  // Atomic because the writer thread reads it.
  std::atomic<bool> fail = false;
  auto log = DailyLog::open(box.root(), {.now = [&] {
                              if (fail) throw std::runtime_error("clock broke");
                              return at(2026, 12, 12, 9, 0, 0);
                            }});
  ASSERT_TRUE(log.has_value());
  fail = true;
  (*log)->write_line("lost\n");
  EXPECT_FALSE((*log)->flush(10s));  // returns once the writer has ended, not after the limit
  (*log)->write_line("dropped\n");
  EXPECT_EQ((*log)->dropped(), 1u);
  (*log)->close(10s);
  // The handler captures locals of this test, so it is cleared before they go out of scope.
  tn::runtime::set_unexpected_failure_handler({});
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported, std::vector<std::string>{"clock broke"});
}

}  // namespace
}  // namespace tn::log
