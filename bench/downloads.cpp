// One watcher pass over a Downloads folder of 20,000 design files that are all known already (the
// steady state after the switch is turned on), against find listing the same folder with sizes and
// times. Both run several times in alternation; the medians are compared. The folder lives in
// /dev/shm where there is one, so the listing and the lstat calls are measured, not the disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/downloads/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 20000;
constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (parent / "bench-downloads.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path base = pattern;
  fs::path folder = base / "Downloads";
  fs::create_directories(folder);
  fs::create_directories(base / "data");
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folder / fmt::format("design{:05}.pes", i)) << "x";
  }
  auto state = tn::downloads::load_downloads_state(base / "data", folder);
  tn::downloads::set_enabled(*state, true);  // the baseline: every file is known

  std::string find = fmt::format("find '{}' -maxdepth 1 -printf '%s %T@\\n' > /dev/null", folder.string());
  std::vector<double> ours;
  std::vector<double> theirs;
  std::size_t offered = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    offered += tn::downloads::watch_pass(*state, Clock::now()).size();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    if (std::system(find.c_str()) != 0) return 1;
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fs::remove_all(base);
  if (offered != 0) return 1;
  double ours_ms = median(ours);
  double find_ms = median(theirs);
  std::printf("watcher pass: median %.2f ms over %d passes; find: median %.2f ms\n", ours_ms, kRounds, find_ms);
  std::printf("downloads pass 20k files: %.1f ms (ratio %.2f to find)\n", ours_ms, ours_ms / find_ms);
  return 0;
}
