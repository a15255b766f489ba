// What our "could not be reached" page costs while it sits in window `main` with nothing new to
// show: the processor time of the window's web processes (and of the X server, where it can be
// found) over a stretch that starts 10 s after the page shows. The web application is a closed
// loopback port, so every load of it fails at once.
// Run it as tests/support/run-gui build/<name>/bench/bench_offline_page.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 10s;
constexpr auto kMeasured = 10s;
constexpr double kGoalPercent = 2.0;

struct ProcessTimes {
  std::string name;
  long parent = 0;
  long long ticks = 0;  // user and system time
};

// Fields of /proc/<pid>/stat: the name in parentheses may hold spaces, so read after its last ')'.
std::optional<ProcessTimes> process_times(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessTimes times;
  times.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (fields.size() < 13) return std::nullopt;
  times.parent = std::stol(fields[1]);
  times.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  return times;
}

std::map<long, ProcessTimes> all_processes() {
  std::map<long, ProcessTimes> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(name);
    if (auto times = process_times(pid)) processes[pid] = *times;
  }
  return processes;
}

// The web processes below this one (the sandbox puts its own launcher processes between).
std::map<long, long long> web_process_ticks() {
  auto processes = all_processes();
  auto descends_from_us = [&](long pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      auto found = processes.find(pid);
      if (found == processes.end()) return false;
      pid = found->second.parent;
      if (pid == getpid()) return true;
    }
    return false;
  };
  std::map<long, long long> ticks;
  for (const auto& [pid, times] : processes) {
    if (times.name.starts_with("WebKitWebProces") && descends_from_us(pid)) ticks[pid] = times.ticks;
  }
  return ticks;
}

// The X server of $DISPLAY: an Xvfb whose arguments name that display; 0 when there is none.
long x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  for (const auto& [pid, times] : all_processes()) {
    if (times.name != "Xvfb") continue;
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
    std::string argument;
    while (std::getline(in, argument, '\0')) {
      if (argument == display) return pid;
    }
  }
  return 0;
}

long long ticks_of(long pid) {
  auto times = process_times(pid);
  return times ? times->ticks : 0;
}

double percent(long long ticks, std::chrono::nanoseconds wall) {
  const double seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return 100.0 * seconds / std::chrono::duration<double>(wall).count();
}

}  // namespace

int main() {
  tn::test::Sandbox sandbox;
  const std::string origin = fmt::format("https://localhost:{}", tn::test::closed_port());
  tn::app::set_test_hosts(origin, "127.0.0.1");
  tn::app::StartOptions options = tn::test::sandboxed_start(sandbox, tn::app::SplashTiming{200ms, 1s});

  bool shown = false;
  double web_percent = 0;
  double x_percent = -1;
  std::size_t web_processes = 0;
  int code = tn::test::run_with_driver(options, [&](const tn::shell::Application& app) {
    auto main_text = [&](const std::string& script) { return tn::test::page_text(app, "main", script, "''"); };
    shown = tn::test::wait_until(
        [&] {
          return main_text("location.href").starts_with("threadnest://app/unreachable.html?") &&
                 main_text("document.readyState") == "complete" && tn::test::window_visible(app, "main");
        },
        120s);
    if (!shown) return;
    std::printf("offline page shown; settling for %lld s\n", static_cast<long long>(kSettle.count()));
    std::this_thread::sleep_for(kSettle);

    const long x_server = x_server_pid();
    auto web_before = web_process_ticks();
    long long x_before = x_server != 0 ? ticks_of(x_server) : 0;
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    auto web_after = web_process_ticks();
    long long x_after = x_server != 0 ? ticks_of(x_server) : 0;
    auto wall = std::chrono::steady_clock::now() - start;

    long long web_ticks = 0;
    for (const auto& [pid, ticks] : web_after) {
      auto before = web_before.find(pid);
      long long used = ticks - (before != web_before.end() ? before->second : 0);
      std::printf("web process %ld: %.1f%% of a core\n", pid, percent(used, wall));
      web_ticks += used;
    }
    web_processes = web_after.size();
    web_percent = percent(web_ticks, wall);
    if (x_server != 0) x_percent = percent(x_after - x_before, wall);
  });
  if (code != 0 || !shown) {
    std::fprintf(stderr, "the offline page never showed in window main\n");
    return 1;
  }
  std::printf("web processes of the program: %zu\n", web_processes);
  if (x_percent >= 0) {
    std::printf("X server: %.1f%% of a core\n", x_percent);
  } else {
    std::printf("X server: not found\n");
  }
  std::printf("goal: below %.0f%% of a core (%s)\n", kGoalPercent, web_percent < kGoalPercent ? "met" : "missed");
  std::printf("offline page at rest: %.1f%% of a core (web process, 10 s after it shows)\n", web_percent);
  return 0;
}
