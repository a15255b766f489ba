// Scans 100,000 files of 1 to 60 KiB with 8 hash workers and hashes the same tree with
// find | xargs -P8 sha256sum. The files live in /dev/shm where there is one, so the processor is
// measured, not the disk. The line before the last gives the peak memory of this process.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/scan/folder_scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 100000;
constexpr int kPerFolder = 1000;

fs::path make_base() {
  fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (parent / "bench-scan.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void make_tree(const fs::path& root) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<char> bytes(60 * 1024);
  for (auto& b : bytes) b = static_cast<char>(next());
  for (int i = 0; i < kFiles; ++i) {
    fs::path folder = root / fmt::format("folder{:03}", i / kPerFolder);
    if (i % kPerFolder == 0) fs::create_directories(folder);
    std::size_t size = 1024 + next() % (59 * 1024 + 1);
    // Vary the content a little per file so no two hash alike.
    bytes[0] = static_cast<char>(i);
    bytes[1] = static_cast<char>(i >> 8);
    bytes[2] = static_cast<char>(i >> 16);
    std::ofstream out(folder / fmt::format("design{:06}.pes", i), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  fs::path base = make_base();
  fs::path root = base / "designs";
  fs::path job = base / "job";
  fmt::print("making {} files in {}\n", kFiles, root.native());
  make_tree(root);

  // Each side runs twice, alternating, and keeps its best time: the machine may be busy with
  // other work, and both sides should meet the same conditions.
  std::string command =
      fmt::format("find '{}' -type f -print0 | xargs -0 -P8 -n500 sha256sum > /dev/null", root.native());
  double ours = 1e300;
  double reference = 1e300;
  for (int round = 0; round < 2; ++round) {
    std::stop_source stop;
    fs::remove_all(job);
    auto start = Clock::now();
    // The first report of the hashing marks the end of the walk.
    std::atomic<std::int64_t> walk_end{0};
    auto progress = [&](const tn::scan::ScanProgress& report) {
      if (std::holds_alternative<tn::scan::ScanProgress::Checking>(report.value) &&
          walk_end.load(std::memory_order_relaxed) == 0) {
        std::int64_t zero = 0;
        walk_end.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
      }
    };
    auto result = tn::scan::scan(root, job, 8, stop.get_token(), progress, tn::scan::ScanOptions{std::nullopt, kFiles});
    double took = seconds_since(start);
    double walk = std::chrono::duration<double>(Clock::time_point(Clock::duration(walk_end.load())) - start).count();
    if (!result || result->items.size() != static_cast<std::size_t>(kFiles)) {
      fmt::print("scan failed\n");
      fs::remove_all(base);
      return 1;
    }
    fmt::print("scan: {} files, {} bytes in {:.3f} s (walk {:.3f} s, hashing {:.3f} s)\n", result->items.size(),
               result->total_bytes, took, walk, took - walk);
    ours = std::min(ours, took);

    start = Clock::now();
    int status = std::system(command.c_str());
    took = seconds_since(start);
    fmt::print("find | xargs -P8 sha256sum: {:.3f} s (exit {})\n", took, status);
    reference = std::min(reference, took);
  }

  fs::remove_all(base);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("peak memory: {:.1f} MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fmt::print("scan 100k files: {:.0f} files/s (ratio {:.2f} to sha256sum)\n", kFiles / ours, reference / ours);
  return 0;
}
