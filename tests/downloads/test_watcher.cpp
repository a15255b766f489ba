// The watcher over a real temporary Downloads folder, with pass times given by the test.
#include "core/downloads/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/sandbox.hpp"

namespace tn::downloads {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

using tn::test::read_file;

// Each test gets its own sandbox, with the Downloads folder and a separate data folder. The state
// is loaded from the data folder and switched on before the test body runs.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = box_.path("Downloads");
    fs::create_directories(folder_);
    fs::create_directories(box_.path("data"));
    state_ = load_downloads_state(box_.path("data"), folder_);
    set_enabled(*state_, true);
  }

  // Writes a file with a fixed modification time (seconds since 1970).
  fs::path put(const std::string& name, std::string_view bytes, std::int64_t mtime = 1000) {
    fs::path path = box_.write("Downloads/" + name, bytes);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Both access and modification times are set to `mtime`, on the file itself and not on any
    // link target. This keeps the seen key fixed, for example "Rose.PES|3|1000" for name, size and
    // mtime.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return path;
  }

  std::vector<std::string> pass(std::chrono::seconds at) {
    std::vector<std::string> names;
    // Every pass runs at a time given as an offset from `start_`, so the test, not the clock,
    // decides how long a file has held still. Each offered download is returned as "id:name".
    for (const auto& d : watch_pass(*state_, start_ + at, seams_)) names.push_back(d.id + ":" + d.name);
    return names;
  }

  test::Sandbox box_;
  fs::path folder_;
  std::unique_ptr<DownloadsState> state_;
  WatchSeams seams_;
  // A steady-clock point far from zero, so the offsets used in the tests all count forward from a
  // fixed base.
  Time start_ = std::chrono::steady_clock::time_point(1000h);
};

TEST_F(Watcher, AFileIsOfferedOnceItHoldsStillForSixSeconds) {
  put("Rose.PES", "abc");
  EXPECT_TRUE(pass(0s).empty());
  EXPECT_TRUE(pass(4s).empty());
  // The file is first seen at 0s. At 4s it has held still for only 4 seconds; at 8s it has held
  // still for 8, which is at least 6, so it is offered.
  EXPECT_EQ(pass(8s), std::vector<std::string>{"dl1:Rose.PES"});
  EXPECT_TRUE(pass(12s).empty());  // waiting, not offered twice
  ASSERT_EQ(state_->pending.size(), 1u);
  // The seen key is name, byte size and modification time, joined by '|'.
  EXPECT_EQ(state_->pending[0].key, "Rose.PES|3|1000");
}

TEST_F(Watcher, AGrowingFileWaitsUntilItStops) {
  put("big.dst", "a", 1000);
  pass(0s);
  put("big.dst", "ab", 1001);
  EXPECT_TRUE(pass(4s).empty());
  put("big.dst", "abc", 1002);
  EXPECT_TRUE(pass(8s).empty());
  EXPECT_TRUE(pass(12s).empty());
  // The file changes at 0s, 4s and 8s, and each change restarts the wait. At 12s it has been still
  // for 4 seconds; at 14s for 6, so it is offered.
  EXPECT_EQ(pass(14s), std::vector<std::string>{"dl1:big.dst"});
}

TEST_F(Watcher, WhatIsNeverOffered) {
  const char* skipped[] = {".Rose.pes",  "~$Rose.pes",          "README",    "design.zip.part", "design.crdownload",
                           "design.tmp", "Rose.pes.opdownload", "notes.txt", "photo.png",       "Thumbs.db",
                           "empty.pes"};
  // The skipped names cover dot files, "~$" files, names with no extension, partial-download
  // suffixes, unwanted types, Thumbs.db and an empty file, which gets zero bytes.
  for (const char* name : skipped) put(name, std::string_view(name) == "empty.pes" ? "" : "x");
  fs::create_directories(folder_ / "folder.pes");
  put("outside.pes", "x");
  fs::rename(folder_ / "outside.pes", box_.path("outside.pes"));
  // A link named like a design but pointing outside the folder is not offered either, and neither
  // is a folder named like one.
  fs::create_symlink(box_.path("outside.pes"), folder_ / "link.pes");
  // Even after 60 seconds of holding still, none of these is offered.
  for (auto at : {0s, 4s, 8s, 12s, 60s}) EXPECT_TRUE(pass(at).empty()) << at.count();
}

TEST_F(Watcher, WantedTypesAreOfferedInListingOrderWithConsecutiveIds) {
  for (const char* name : {"design.zip", "design2.ZIP", "Rose.pes", "cover.bmp", "pattern.svg", "model.stl"})
    put(name, "x");
  pass(0s);
  auto offered = pass(8s);
  EXPECT_EQ(offered.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& d : state_->pending) ids.push_back(d.id);
  // Ids are handed out as dl1, dl2 and so on, in the order the files were offered. Upper-case
  // "ZIP" and .bmp, .svg and .stl files count as wanted.
  EXPECT_EQ(ids, (std::vector<std::string>{"dl1", "dl2", "dl3", "dl4", "dl5", "dl6"}));
}

TEST_F(Watcher, ACandidateThatVanishesOrCannotBeOpenedIsNotOffered) {
  put("gone.pes", "x");
  put("locked.pes", "x");
  // A file the seam reports as unopenable stays a candidate but is not offered.
  seams_.can_open = [](const fs::path& p) { return p.filename() != "locked.pes"; };
  pass(0s);
  fs::remove(folder_ / "gone.pes");
  EXPECT_TRUE(pass(8s).empty());
  EXPECT_FALSE(state_->candidates.contains(folder_ / "gone.pes"));
  EXPECT_TRUE(state_->candidates.contains(folder_ / "locked.pes"));
  seams_.can_open = {};
  // With the seam cleared, the waiting file is offered, and as dl1: ids count only downloads that
  // were offered.
  EXPECT_EQ(pass(12s), std::vector<std::string>{"dl1:locked.pes"});
}

TEST_F(Watcher, SavedPathsAreSkipped) {
  fs::path saved = put("saved.pes", "x");
  state_->saved_paths.insert(saved);
  pass(0s);
  EXPECT_TRUE(pass(8s).empty());
}

TEST_F(Watcher, DoneIsRememberedAcrossARestartUntilTheFileChanges) {
  put("Rose.pes", "abc");
  pass(0s);
  ASSERT_EQ(pass(8s).size(), 1u);
  // An id that was never offered is refused with false.
  EXPECT_FALSE(mark_done(*state_, "dl9"));
  EXPECT_TRUE(mark_done(*state_, "dl1"));
  // Marking a download done saves its seen key to downloads.json, together with the switch.
  EXPECT_EQ(read_file(box_.path("data/downloads.json")), R"({"enabled":true,"seen":["Rose.pes|3|1000"]})");

  // A fresh state read from the saved file plays the part of a restart, which also starts the ids
  // again from dl1.
  state_ = load_downloads_state(box_.path("data"), folder_);
  EXPECT_TRUE(state_->enabled);
  pass(20s);
  EXPECT_TRUE(pass(30s).empty());
  // The new size and mtime make a new seen key, so the saved one no longer matches and the file is
  // offered again.
  put("Rose.pes", "abcd", 2000);  // downloaded again
  pass(40s);
  EXPECT_EQ(pass(50s), std::vector<std::string>{"dl1:Rose.pes"});
}

TEST_F(Watcher, TheSwitch) {
  put("before.pes", "x");
  set_enabled(*state_, false);
  // before.pes, present when the switch comes on, is never offered. after.pes is first seen at 10s
  // and has held still long enough by 20s.
  set_enabled(*state_, true);  // off -> on: what is there now is the baseline
  pass(0s);
  EXPECT_TRUE(pass(8s).empty());
  put("after.pes", "y");
  pass(10s);
  EXPECT_EQ(pass(20s), std::vector<std::string>{"dl1:after.pes"});
  set_enabled(*state_, false);
  // Switching off empties the pending list at once and saves "enabled":false.
  EXPECT_TRUE(state_->pending.empty());
  EXPECT_TRUE(pass(40s).empty());  // off: nothing happens
  EXPECT_EQ(read_file(box_.path("data/downloads.json")).substr(0, 17), R"({"enabled":false,)");
}

TEST(SeenKeys, TheOldestGoBeyondTheCap) {
  SeenDownloads seen;
  // The cap is kMaxSeen keys. With five more added than that, k0 to k4, the oldest, are dropped
  // and k5 becomes the front.
  for (std::size_t i = 0; i < kMaxSeen + 5; ++i) seen.remember("k" + std::to_string(i));
  EXPECT_EQ(seen.keys().size(), kMaxSeen);
  EXPECT_FALSE(seen.contains("k4"));
  EXPECT_TRUE(seen.contains("k5"));
  EXPECT_EQ(seen.keys().front(), "k5");
  seen.remember("k5");  // known: keeps its place
  EXPECT_EQ(seen.keys().front(), "k5");
  EXPECT_EQ(seen_key("Rose.pes", 512, 9), "Rose.pes|512|9");
  // A negative modification time is written as 0 in the key.
  EXPECT_EQ(seen_key("old.pes", 1, -5), "old.pes|1|0");
}

TEST(SavedFile, StrictReading) {
  // An unknown key such as "other" is accepted. Below, a missing "seen", a non-boolean switch,
  // trailing text, a repeated key, an empty text and a top-level array are all refused.
  auto good = read_saved(R"({"enabled":true,"seen":["a|1|2"],"other":1})");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->enabled);
  EXPECT_EQ(good->seen, std::vector<std::string>{"a|1|2"});
  for (const char* bad : {R"({"enabled":true})", R"({"enabled":1,"seen":[]})", R"({"enabled":true,"seen":[]} x)",
                          R"({"enabled":true,"enabled":false,"seen":[]})", "", "[]"}) {
    EXPECT_FALSE(read_saved(bad)) << bad;
  }
  // Quotes inside a key are escaped in the saved JSON.
  EXPECT_EQ(saved_json(true, {"a\"b|1|2"}), R"({"enabled":true,"seen":["a\"b|1|2"]})");
}

TEST(SavedFile, ABrokenFileStartsSwitchedOff) {
  test::Sandbox box;
  // "seen" is missing, so the file is refused. The state then starts switched off but still knows
  // its folder.
  box.write("downloads.json", "{\"enabled\":true}");
  auto state = load_downloads_state(box.root(), box.path("Downloads"));
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(state->folder, box.path("Downloads"));
}

TEST(DownloadIds, WellFormed) {
  // An id is "dl" followed by at most 22 digits, and "dl" alone is accepted. Upper case, signs,
  // letters after the digits and 23 or more digits are all refused.
  for (const char* good : {"dl", "dl0", "dl1", "dl1234567890123456789012"}) EXPECT_TRUE(is_download_id(good)) << good;
  for (const char* bad :
       {"", "d", "x7", "dl7a", "DL7", "dl-1", "dl12345678901234567890123", "dl123456789012345678901234"}) {
    EXPECT_FALSE(is_download_id(bad)) << bad;
  }
}

TEST(DownloadsJson, PendingAndSettings) {
  std::vector<PendingDownload> list{{"dl1", "Rose.pes", 512, "/x/Rose.pes", "k"}, {"dl2", "a\"b.dst", 0, "/x", "k2"}};
  // Only id, name and size are written out. The path and the seen key stay out of the JSON.
  EXPECT_EQ(pending_downloads_json(list),
            R"([{"id":"dl1","name":"Rose.pes","size":512},{"id":"dl2","name":"a\"b.dst","size":0}])");
  EXPECT_EQ(pending_downloads_json({}), "[]");
  EXPECT_EQ(downloads_settings_json(true, fs::path("/home/u/Downloads")),
            R"({"enabled":true,"folder":"/home/u/Downloads"})");
  // With no folder known, "folder" is written as null.
  EXPECT_EQ(downloads_settings_json(false, std::nullopt), R"({"enabled":false,"folder":null})");
}

}  // namespace
}  // namespace tn::downloads
