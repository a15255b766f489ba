// How long a caller spends handing one line to the daily log (format and queue), with four
// threads logging at once and the writer draining to a real file.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log/daily_log.hpp"
#include "core/log/line_format.hpp"
#include "tests/support/sandbox.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  tn::test::Sandbox box;
  auto log = tn::log::DailyLog::open(box.root());
  if (!log) {
    fmt::print(stderr, "cannot open the log: {}\n", log.error());
    return 1;
  }
  const int kThreads = argc > 1 ? std::atoi(argv[1]) : 4;
  constexpr int kLinesPerThread = 100000;
  const auto start = steady_clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        const tn::log::Field fields[] = {{"thread", t}, {"idx", i}, {"path", "/home/ann/designs/rose.pes"}};
        const tn::log::Event event{system_clock::now(), tn::log::Level::Info, "bench", "upload done", fields};
        (*log)->write_line(tn::log::format_line(event));
      }
    });
  }
  threads.clear();
  const auto elapsed = steady_clock::now() - start;
  const bool written = (*log)->flush(seconds(30));
  const double lines = double(kThreads) * kLinesPerThread;
  fmt::print("lines: {:.0f}, dropped: {}, written out: {}\n", lines, (*log)->dropped(), written);
  fmt::print("log_queue: {:.0f} ns/line\n", duration<double, std::nano>(elapsed).count() / lines * kThreads);
  return 0;
}
