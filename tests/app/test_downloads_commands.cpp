/*
 * Tests for the downloads commands: the on/off switch and its folder, the list of pending
 * downloads, reading a pending file's bytes and marking it done. Each fixture loads DownloadsState
 * from a data folder and a watched Downloads folder in a sandbox and puts it behind a Dispatcher.
 * Files are found by calling watch_pass at chosen steady-clock times, so settle() makes a new file
 * pending without waiting in real time. restart() reloads the state from disk to check what is
 * saved between runs.
 */
#include "app/downloads/downloads_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "core/downloads/watcher.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::downloads {
namespace {

using namespace std::chrono_literals;
using bridge::Answer;
using bridge::Call;
using bridge::Payload;

// What a reply from an open file sends: its first `length` bytes.
std::string bytes_of(const std::shared_ptr<shell::ReplyFile>& file) {
  // Uses pread from offset 0, which leaves the file offset unchanged; a missing file or a short
  // read gives a marker string that no expected value can match.
  if (!file) return "(no file)";
  std::string out(file->length, '\0');
  if (::pread(file->fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "(short)";
  return out;
}

// start is fixed one hour after the steady clock's epoch, so watch passes depend only on the times
// the test passes in.
struct DownloadsCommands : ::testing::Test {
  tn::test::Sandbox box;
  std::shared_ptr<tn::downloads::DownloadsState> state;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  std::chrono::steady_clock::time_point start{std::chrono::hours(1)};

  void SetUp() override {
    std::filesystem::create_directories(box.path("Downloads"));
    restart();
  }
  // The data folder is made after loading, so the first load sees no saved state, and later loads
  // read what earlier commands wrote.
  void restart() {
    state = tn::downloads::load_downloads_state(box.path("data"), box.path("Downloads"));
    std::filesystem::create_directories(box.path("data"));
    bridge::Services services;
    services.downloads = state;
    dispatcher = std::make_unique<bridge::Dispatcher>(std::move(services));
  }
  // The answer is dereferenced at once, so a command that went unhandled or answered later would
  // break the test here.
  Answer call(std::string command, std::string_view json) {
    std::optional<Answer> answer;
    EXPECT_TRUE(dispatcher->handle_invoke(
        Call{std::move(command), Payload(*json::parse(json)), {}, [&](Answer a) { answer = std::move(a); }}));
    return *answer;
  }
  std::string ok(std::string command, std::string_view json = "{}") {
    auto answer = call(std::move(command), json);
    EXPECT_TRUE(answer) << answer.error().json;
    return answer ? answer->json : "";
  }
  std::string refused(std::string command, std::string_view json) {
    auto answer = call(std::move(command), json);
    EXPECT_FALSE(answer);
    return answer ? "" : answer.error().json;
  }
  // Three passes four seconds apart: a file that held still is waiting after the last.
  void settle() {
    // Passes at 0, 4 and 8 seconds; moving start on by 12 seconds makes the next settle() later
    // than every earlier pass.
    for (auto at : {0s, 4s, 8s}) tn::downloads::watch_pass(*state, start + at);
    start += 12s;
  }
};

// The switch starts off and reports the watched folder. A file present when the switch is turned
// on becomes part of the baseline and is never listed; only the file written afterwards appears,
// as dl1 with its size. Turning the switch off empties the pending list, and a non-boolean value
// is refused.
TEST_F(DownloadsCommands, TheSwitchAndItsBaseline) {
  std::string folder = nlohmann::json(box.path("Downloads").string()).dump();
  EXPECT_EQ(ok("desktop_downloads_settings"), "{\"enabled\":false,\"folder\":" + folder + "}");
  box.write("Downloads/before.pes", "old");
  EXPECT_EQ(ok("desktop_downloads_set", R"({"args":{"enabled":true}})"),
            "{\"enabled\":true,\"folder\":" + folder + "}");
  box.write("Downloads/after.pes", "new");
  settle();
  EXPECT_EQ(ok("desktop_downloads_pending"), R"([{"id":"dl1","name":"after.pes","size":3}])");
  EXPECT_EQ(ok("desktop_downloads_set", R"({"args":{"enabled":false}})"),
            "{\"enabled\":false,\"folder\":" + folder + "}");
  EXPECT_EQ(ok("desktop_downloads_pending"), "[]");
  EXPECT_NE(refused("desktop_downloads_set", R"({"args":{"enabled":"yes"}})"), "");
}

TEST_F(DownloadsCommands, ReadGivesTheBytesAndItsFailures) {
  ok("desktop_downloads_set", R"({"args":{"enabled":true}})");
  // The bytes include a NUL and high bytes, so the check shows the file comes back exactly and is
  // not handled as text.
  std::string bytes("rose\0\xff\x01", 7);
  auto path = box.write("Downloads/Rose.pes", bytes);
  settle();
  auto answer = call("desktop_downloads_read", R"({"args":{"id":"dl1"}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(bytes_of(answer->file), bytes);

  const std::string gone_waiting = R"({"code":"not_found","message":"That download is no longer waiting."})";
  // Ids of the form "dl" plus digits that match nothing, including a bare "dl", are answered
  // not_found; other forms such as "x7" or "dl7a" are answered invalid.
  EXPECT_EQ(refused("desktop_downloads_read", R"({"args":{"id":"dl7"}})"), gone_waiting);
  EXPECT_EQ(refused("desktop_downloads_read", R"({"args":{"id":"dl"}})"), gone_waiting);
  for (auto bad : {R"({"args":{"id":"x7"}})", R"({"args":{"id":"dl7a"}})"}) {
    EXPECT_EQ(refused("desktop_downloads_read", bad), R"({"code":"invalid","message":"That request isn't valid."})");
  }
  // Once the file behind a pending entry is deleted, reading it gives a separate not_found
  // message.
  std::filesystem::remove(path);
  EXPECT_EQ(refused("desktop_downloads_read", R"({"args":{"id":"dl1"}})"),
            R"({"code":"not_found","message":"That download was moved or removed."})");
  // Still waiting: reading never marks it done.
  EXPECT_EQ(ok("desktop_downloads_pending"), R"([{"id":"dl1","name":"Rose.pes","size":7}])");
}

// open_bounded refuses a file longer than the limit (100 bytes is allowed at 100 but not at 99). A
// missing path and a symlink, even one pointing to a readable file, count as gone.
TEST_F(DownloadsCommands, ReadingStopsAtTheLimit) {
  auto path = box.write("file.pes", std::string(100, 'x'));
  EXPECT_EQ(open_bounded(path, 100).value()->length, 100u);
  EXPECT_EQ(open_bounded(path, 99).error(), ReadFailure::too_large);
  EXPECT_EQ(open_bounded(box.path("none.pes"), 99).error(), ReadFailure::gone);
  std::filesystem::create_symlink(path, box.path("link.pes"));
  EXPECT_EQ(open_bounded(box.path("link.pes"), 100).error(), ReadFailure::gone);
  // Only a regular file has a length to hold to: /dev/zero never ends.
  EXPECT_EQ(open_bounded("/dev/zero", 4096).error(), ReadFailure::unreadable);
}

// Marking an unknown id done answers null but does not rewrite downloads.json, as the unchanged
// write time shows. A badly formed id is refused. After dl1 is marked done, a restart keeps the
// switch on, and a new watch pass does not list the file again.
TEST_F(DownloadsCommands, DoneIsRememberedAcrossARestart) {
  ok("desktop_downloads_set", R"({"args":{"enabled":true}})");
  box.write("Downloads/Rose.pes", "rose");
  settle();
  auto saved = box.path("data/downloads.json");
  auto before = std::filesystem::last_write_time(saved);
  EXPECT_EQ(ok("desktop_downloads_done", R"({"args":{"id":"dl9"}})"), "null");
  EXPECT_EQ(std::filesystem::last_write_time(saved), before);
  EXPECT_EQ(refused("desktop_downloads_done", R"({"args":{"id":"9"}})"),
            R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_EQ(ok("desktop_downloads_done", R"({"args":{"id":"dl1"}})"), "null");
  EXPECT_EQ(ok("desktop_downloads_pending"), "[]");

  restart();
  EXPECT_EQ(ok("desktop_downloads_settings").substr(0, 15), "{\"enabled\":true");
  settle();
  EXPECT_EQ(ok("desktop_downloads_pending"), "[]");
}

}  // namespace
}  // namespace tn::app::downloads
