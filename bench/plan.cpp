// Plans 100,000 items with heavy name collisions onto a drive folder that already holds 10,000
// files of the same names: the walk of the drive and the whole plan, unsplit (one folder takes
// everything, so every name search meets every earlier name) and split into numbered folders.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/usb/plan_load.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kItems = 100000;
constexpr int kExisting = 10000;
constexpr int kRounds = 3;

}  // namespace

int main() {
  tn::test::Sandbox sandbox;
  const auto root = sandbox.path("drive");
  std::filesystem::create_directories(root);
  // Ten stems: each already on the drive 1,000 times, with and without suffixes.
  for (int i = 0; i < kExisting; ++i) {
    const int stem = i % 10;
    const int k = i / 10 + 1;
    const std::string name = fmt::format("Rose {}{}.pes", stem, k == 1 ? std::string() : fmt::format("-{}", k));
    std::ofstream(root / name) << 'x';
  }
  std::vector<tn::api::UsbItem> items(kItems);
  for (int i = 0; i < kItems; ++i) {
    items[i].name = fmt::format("ROSE {}.PES", i % 10);
    items[i].designer = "d";
    items[i].project = fmt::format("p{}", i % 50);
    items[i].folder = "f";
  }

  double worst = 0;
  for (bool split : {false, true}) {
    double best = 1e9;
    std::size_t placed = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto plan = tn::usb::plan_load(items, "brother", split, root, {});
      best = std::min(best, Seconds(std::chrono::steady_clock::now() - start).count());
      placed = plan ? plan->placements.size() : 0;
    }
    fmt::print("{}: {} placements against {} files in {:.3f} s\n", split ? "split" : "one folder", placed, kExisting,
               best);
    worst = std::max(worst, best);
  }
  fmt::print("usb plan: {:.3f} s\n", worst);
  return 0;
}
