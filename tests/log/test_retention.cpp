#include "core/log/retention.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/sandbox.hpp"

namespace tn::log {
namespace {

namespace fs = std::filesystem;

void set_modified(const fs::path& file, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::optional<FileTime> modification_time(const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileTime(std::chrono::seconds(info.st_mtim.tv_sec));
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Retention, NamesThatCount) {
  struct Case {
    std::string name;
    bool counts;
  };
  const Case cases[] = {
      {"threadnest.2026-12-12.log", true},
      {"threadnest.log", true},
      {"threadnestlog", true},
      {"notes.log", false},
      {"threadnest.txt", false},
      {"Threadnest.2026-12-12.log", false},
      {"threadnest.2026-12-12.log.gz", false},
      {"threadnest.\xff.log", false},
      {"threadnest.\xc3\xa9.log", true},
      // Not UTF-8 either, although each has the shape of a sequence: a surrogate, an overlong form and
      // a code point past U+10FFFF. The program never names its logs so.
      {"threadnest.\xed\xa0\x80.log", false},
      {"threadnest.\xe0\x80\xaf.log", false},
      {"threadnest.\xf4\x90\x80\x80.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daily_file_name(c.name), c.counts) << c.name;
}

TEST(Retention, TenOldFilesLeaveTheSixNewestByCreationTime) {
  tn::test::Sandbox box;
  // Creation order deliberately differs from name order: retention must go by time.
  const long created[] = {500, 100, 900, 300, 700, 200, 1000, 400, 800, 600};
  for (int i = 0; i < 10; ++i) {
    const auto file = box.write(fmt::format("threadnest.2026-11-{:02}.log", i + 1), "old\n");
    set_modified(file, created[i]);
  }
  set_modified(box.write("notes.log", ""), 1);
  set_modified(box.write("threadnest.txt", ""), 1);
  fs::create_directory(box.path("threadnest.folder.log"));

  prune_daily_files(box.root(), 7, modification_time);

  // Kept: created 500..1000, that is days 01, 03, 05, 07, 09, 10.
  EXPECT_EQ(
      names(box.root()),
      (std::vector<std::string>{"notes.log", "threadnest.2026-11-01.log", "threadnest.2026-11-03.log",
                                "threadnest.2026-11-05.log", "threadnest.2026-11-07.log", "threadnest.2026-11-09.log",
                                "threadnest.2026-11-10.log", "threadnest.folder.log", "threadnest.txt"}));
}

TEST(Retention, FewerThanKeepIsLeftAloneAndUnreadableTimesDoNotCount) {
  tn::test::Sandbox box;
  for (int i = 0; i < 6; ++i) box.write(fmt::format("threadnest.2026-11-{:02}.log", i + 1), "");
  prune_daily_files(box.root(), 7, file_creation_time);
  EXPECT_EQ(names(box.root()).size(), 6u);

  box.write("threadnest.2026-11-07.log", "");
  box.write("threadnest.2026-11-08.log", "");
  // Files whose time cannot be read are skipped, which here leaves too few to prune.
  prune_daily_files(box.root(), 7, [](const fs::path& p) -> std::optional<FileTime> {
    if (p.filename().string() < "threadnest.2026-11-03") return std::nullopt;
    return FileTime(std::chrono::seconds(1));
  });
  EXPECT_EQ(names(box.root()).size(), 8u);

  // Equal times go by name.
  prune_daily_files(box.root(), 7, [](const fs::path&) { return FileTime(std::chrono::seconds(1)); });
  EXPECT_EQ(names(box.root()), (std::vector<std::string>{"threadnest.2026-11-03.log", "threadnest.2026-11-04.log",
                                                         "threadnest.2026-11-05.log", "threadnest.2026-11-06.log",
                                                         "threadnest.2026-11-07.log", "threadnest.2026-11-08.log"}));
}

TEST(Retention, CreationTimeFallsBackCleanly) {
  tn::test::Sandbox box;
  const auto file = box.write("threadnest.2026-12-12.log", "");
  // A birth time where the file system keeps one, else the modification time: never nothing.
  EXPECT_TRUE(file_creation_time(file).has_value());
  EXPECT_FALSE(file_creation_time(box.path("missing.log")).has_value());
}

TEST(Retention, AFolderThatCannotBeListedIsSkipped) {
  prune_daily_files("/nonexistent/threadnest-logs", 7, file_creation_time);
}

}  // namespace
}  // namespace tn::log
