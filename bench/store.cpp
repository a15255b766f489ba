// Stores a job of 100,000 files in one transaction, reads it back, and sets every file's state
// in one transaction, on a real file with the store's own settings.
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/import/job_store.hpp"
#include "tests/support/import_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace {

// Times the callable on the steady clock in fractional milliseconds; the work exits on any
// failure, so only work that succeeded is ever reported.
template <class F>
double milliseconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void fail(const tn::import::StoreError& error) {
  fmt::print(stderr, "{}\n", error.text());
  std::exit(1);
}

}  // namespace

int main() {
  using namespace tn::import;
  constexpr std::size_t kFiles = 100'000;
  tn::test::Sandbox box;
  auto opened = open_job_store(box.path("imports.sqlite3"));
  if (!opened) fail(opened.error());
  JobStore store = *opened;
  // Fixture items, read back and counted below against kFiles.
  const auto items = tn::test::scan_items(kFiles);

  const double insert_ms = milliseconds([&] {
    // All items go in with one call, as a single job named "bench".
    auto done = store.lock().insert_scanned_job("bench", "/home/me/designs", "designs", R"({"byKind":{},"names":{}})",
                                                false, items);
    if (!done) fail(done.error());
  });

  std::size_t read = 0;
  const double load_ms = milliseconds([&] {
    auto files = store.lock().load_files("bench");
    if (!files) fail(files.error());
    read = files->size();
  });
  // A short read back would make the load time meaningless, so the run stops.
  if (read != kFiles) {
    fmt::print(stderr, "read back {} files of {}\n", read, kFiles);
    return 1;
  }

  std::vector<std::pair<std::int64_t, FileState>> states;
  states.reserve(kFiles);
  for (std::size_t n = 0; n < kFiles; ++n) {
    // Ids 0 to 99,999 are given; every tenth is marked failed (0, 10, 20 ...), giving 10,000
    // failed and 90,000 verified.
    states.emplace_back(static_cast<std::int64_t>(n), n % 10 == 0 ? FileState::failed : FileState::verified);
  }
  const double states_ms = milliseconds([&] {
    auto done = store.lock().set_file_states("bench", states);
    if (!done) fail(done.error());
  });

  fmt::print("store load 100k: {:.1f} ms\n", load_ms);
  fmt::print("store set states 100k: {:.1f} ms\n", states_ms);
  fmt::print("store insert 100k: {:.1f} ms\n", insert_ms);
  return 0;
}
