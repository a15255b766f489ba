// One instance even without a session bus: GLib would make every start the primary one, so the
// lock in the runtime folder must turn a second start away (exit 0) while the first runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(TN_BINARY_DIR) + "/app/threadnest_desktop";

pid_t start_without_bus() {
  pid_t pid = fork();
  if (pid == 0) {
    // A bus that cannot be reached (unset, GLib would launch one through the X server).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The exit status of `pid` if it ends within `limit`.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Whether someone holds the instance lock; read from /proc/locks so that looking never takes it.
bool lock_held() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  struct stat info {};
  if (stat((std::string(runtime) + "/com.threadnest.desktop.lock").c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST(SingleInstance, WithoutASessionBusTheLockTurnsASecondStartAway) {
  pid_t first = start_without_bus();
  ASSERT_GT(first, 0);
  // The first is up once it holds its lock; it keeps running (it never ends on its own).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!lock_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(lock_held()) << "the first start never took its lock";
  ASSERT_FALSE(wait_for(first, 0s).has_value()) << "the first start ended by itself";

  pid_t second = start_without_bus();
  ASSERT_GT(second, 0);
  auto second_status = wait_for(second, 60s);
  kill(first, SIGTERM);
  wait_for(first, 10s);
  if (!second_status) {
    kill(second, SIGKILL);
    wait_for(second, 5s);
  }
  ASSERT_TRUE(second_status.has_value()) << "the second start kept running";
  EXPECT_EQ(*second_status, 0);
}

}  // namespace
