// Formats a sparse 4 GiB image file standing in for a USB stick through the drive helper and our
// diskpart (direct launcher), against running the same sfdisk and mkfs.fat commands directly.
// Our checks, listings and process hops should cost little next to the tools themselves.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/drive/format_request.hpp"
#include "core/drive/run_program.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = std::uint64_t{4} << 30;
constexpr int kRounds = 21;

std::filesystem::path fresh_image(const tn::test::Sandbox& box) {
  const auto path = box.path("stick.img");
  std::filesystem::remove(path);
  std::ofstream(path).close();
  std::filesystem::resize_file(path, kSize);
  return path;
}

bool run(std::vector<std::string> words, std::string_view input = {}) {
  auto done = tn::drive::run_program(words[0], words, input);
  return done && done->exit_code == 0;
}

// CPU time of the children that have ended so far, with everything they waited for.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Each round writes a few MiB that the system flushes at its own pace, and that flush lands on
  // whichever side runs next: the sides take turns at going first, and many short rounds give a
  // steadier median than a few.
  int rounds = kRounds;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  tn::test::Sandbox box;
  const auto map = box.path("disks.json");
  ::setenv("TN_FIXTURE_DISKS", map.c_str(), 1);
  const auto programs = std::filesystem::path(TN_BINARY_DIR) / "tests" / "fixture-bin";

  std::vector<double> ours;
  std::vector<double> bare;
  // CPU time as well: on a loaded machine it shows what the wall clock hides.
  std::vector<double> ours_cpu;
  std::vector<double> bare_cpu;

  auto run_ours = [&]() -> bool {
    const auto image = fresh_image(box);
    std::ofstream(map) << fmt::format(R"([{{"disk":1,"image":"{}","serial":"B1"}}])", image.string());
    std::vector<tn::drive::DriveInfo> listing(1);
    listing[0].disk_number = 1;
    listing[0].serial = "B1";
    listing[0].size_bytes = kSize;
    tn::drive::DirectLauncher launcher;
    tn::drive::FormatHelperSetup setup{programs / "threadnest_desktop", box.path("cache/tmp"), &launcher};
    const double cpu = children_cpu_ms();
    const auto start = Clock::now();
    auto formatted = tn::drive::format_with_helper(listing, {1, "B1", kSize, "BENCH", {}}, setup);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ours_cpu.push_back(children_cpu_ms() - cpu);
    if (!formatted) fmt::print(stderr, "format failed: {}\n", formatted.error().text());
    return formatted.has_value();
  };
  auto run_bare = [&]() -> bool {
    const auto image = fresh_image(box);
    const double cpu = children_cpu_ms();
    const auto start = Clock::now();
    const bool good = run({"/usr/sbin/sfdisk", "--no-reread", "--no-tell-kernel", image.string()},
                          "label: dos\nstart=1MiB, type=c\n") &&
                      run({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "BENCH", "-S", "512", "-h", "2048", "--offset",
                           "2048", image.string(), std::to_string((kSize - (1 << 20)) / 1024)});
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bare_cpu.push_back(children_cpu_ms() - cpu);
    if (!good) fmt::print(stderr, "bare sfdisk or mkfs.fat failed\n");
    return good;
  };
  for (int round = 0; round < rounds; ++round) {
    const bool good = round % 2 == 0 ? run_ours() && run_bare() : run_bare() && run_ours();
    if (!good) return 1;
  }
  // The helper and our diskpart are two processes more than the bare run: show what one costs here.
  std::vector<double> starts;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    run({"/bin/true"});
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fmt::print("one process start (/bin/true): median {:.1f} ms\n", median(starts));
  const double our_ms = median(ours);
  const double bare_ms = median(bare);
  fmt::print("helper + our diskpart: median {:.1f} ms of {} rounds; bare sfdisk + mkfs.fat: median {:.1f} ms\n", our_ms,
             rounds, bare_ms);
  fmt::print("processes' cpu: helper + our diskpart + tools median {:.1f} ms; bare tools median {:.1f} ms\n",
             median(ours_cpu), median(bare_cpu));
  fmt::print("format 4GiB image: {:.0f} ms (ratio {:.2f} to bare sfdisk+mkfs.fat)\n", our_ms, our_ms / bare_ms);
  return 0;
}
