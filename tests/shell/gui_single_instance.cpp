// One instance: a second start hands over to the running one through the session bus and ends
// quietly with 0; without a session bus GLib would make every start the primary one, so the lock
// in the runtime folder must turn a second start away (exit 0, saying why) while the first runs.
// A start that the session bus refuses the program's name says why and fails.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/run_program.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/sandbox.hpp"

namespace tn {
namespace {

using namespace std::chrono_literals;

// A bus that cannot be reached (unset, GLib would launch one through the X server).
const std::string kNoBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";

// The exit status of `pid` if it ends within `limit`.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A first start that runs until the test ends (it never ends on its own).
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_for(pid_, 10s)) {
      kill(pid_, SIGKILL);
      wait_for(pid_, 5s);
    }
  }
  bool started() const { return pid_ > 0; }
  bool running() const { return !wait_for(pid_, 0s).has_value(); }

 private:
  pid_t pid_ = -1;
};

// Whether someone holds the instance lock; read from /proc/locks so that looking never takes it.
bool lock_held(const std::filesystem::path& runtime) {
  struct stat info {};
  if (stat((runtime / "com.threadnest.desktop.lock").c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Whether the program's name on the session bus of the test has an owner.
bool name_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "com.threadnest.desktop"), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The second start ends as GLib expects of one that handed over: no complaint that it did not
// unregister from the bus, neither on its stream nor in the log that both starts share.
TEST(SingleInstance, ASecondStartHandsOverThroughTheBusAndEndsQuietly) {
  test::Sandbox sandbox;
  test::UserFolders folders(sandbox);
  const auto words = test::program_words(folders);
  RunningProgram first(words);
  ASSERT_TRUE(first.started());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!name_owned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(name_owned()) << "the first start never took its name on the bus";

  auto second = drive::run_program(words[0], words);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->errors.find("unregister"), std::string::npos) << second->errors;
  const std::string log = folders.log_tail();
  EXPECT_EQ(log.find("unregister"), std::string::npos) << log;
  EXPECT_TRUE(first.running());
}

TEST(SingleInstance, WithoutASessionBusTheLockTurnsASecondStartAway) {
  test::Sandbox sandbox;
  test::UserFolders folders(sandbox);
  const auto words = test::program_words(folders, {}, {kNoBus});
  RunningProgram first(words);
  ASSERT_TRUE(first.started());
  // The first is up once it holds its lock.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!lock_held(folders.runtime()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(lock_held(folders.runtime())) << "the first start never took its lock";
  ASSERT_TRUE(first.running()) << "the first start ended by itself";

  // It cannot bring the first forward, so it says why nothing shows.
  auto second = drive::run_program(words[0], words);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->errors, "threadnest: another instance is running\n");
}

TEST(SingleInstance, AStartThatTheBusRefusesTheNameSaysWhyAndFails) {
  test::Sandbox sandbox;
  test::UserFolders folders(sandbox);
  // A session bus of its own whose policy lets no one own the program's name.
  const auto config = sandbox.write("bus.conf", fmt::format(R"(<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny own="com.threadnest.desktop"/>
  </policy>
</busconfig>
)",
                                                            sandbox.root().string()));
  auto words = test::program_words(folders);
  words.insert(words.begin(), {"/usr/bin/dbus-run-session", "--config-file=" + config.string(), "--"});
  auto run = drive::run_program(words[0], words);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 1);
  // The bus itself may have a word to say on the same stream; the program's is one line.
  const std::string said = "\nthreadnest: cannot register com.threadnest.desktop on the session bus: ";
  EXPECT_NE(("\n" + run->errors).find(said), std::string::npos) << run->errors;
  const std::string log = folders.log_tail();
  EXPECT_NE(
      log.find(" ERROR the app could not start error=cannot register com.threadnest.desktop on the session bus: "),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace tn
