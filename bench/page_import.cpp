// The page's import path against the engine called directly, on the same folder of small files
// and the same stand-in cloud in one run: the scan command, the review, the start and the events
// up to "import:done" (with the window layer replaced by a recording event sink), against
// scan_to_job, create_server_job and run_import_job one after the other. The last line is
// "page import 10k small files: <files/s> files/s (ratio <x> to the engine called directly)".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/bridge/dispatcher.hpp"
#include "core/import/job_creation.hpp"
#include "core/import/job_runner.hpp"
#include "core/import/scan_to_job.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/tne1_reference.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each file is written by main into one of 100 subfolders, and every rate below is this count
// divided by a path's wall time.
constexpr int kFiles = 10'000;
constexpr const char* kToken = "bench-token";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page import bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Drops every event, so the direct run spends nothing on them, while the page path pays for
// serializing and counting each one.
class NullSink final : public tn::import::ImportEventSink {
 public:
  void emit(tn::import::ImportEvent) override {}
};

// Each path gets its own job-store file under the sandbox, so neither run sees the other's jobs.
tn::import::JobStore store(const tn::test::Sandbox& box, const std::string& name) {
  auto store = tn::import::open_job_store(box.path(name));
  if (!store) fail("store: " + store.error().text());
  return std::move(*store);
}

std::shared_ptr<tn::api::ApiClient> client(tn::test::StandInCloud& cloud) {
  auto api = tn::api::make_api_client(cloud.base());
  api->set_session(std::string(kToken), std::nullopt);
  return api;
}

// Scan, server job creation and run are timed back to back with no pause; any failed step ends the
// process. The default stop token never asks to stop, and progress reports are ignored.
double direct(const tn::test::Sandbox& box, tn::test::StandInCloud& cloud, const std::string& folder) {
  auto api = client(cloud);
  auto jobs = store(box, "direct.sqlite3");
  const std::string id = "bench-direct-job";
  auto start = Clock::now();
  auto scanned = tn::import::scan_to_job({id, folder, std::nullopt, false}, jobs, std::stop_token{},
                                         [](const tn::scan::ScanProgress&) {});
  if (!scanned.result || scanned.save_error) fail("direct scan");
  auto created = tn::import::create_server_job(*api, jobs, id);
  if (!created || !created->accepted()) fail("direct review");
  auto outcome = tn::import::run_import_job(api, jobs, id, std::make_shared<NullSink>(),
                                            std::make_shared<tn::import::RunControl>());
  if (!outcome.is_done()) fail("direct run");
  return seconds_since(start);
}

// Drives the same steps through the dispatcher as the page's commands would, timing from the scan
// call to the "import:done" event.
double page(const tn::test::Sandbox& box, tn::test::StandInCloud& cloud, const std::string& folder) {
  auto state = std::make_shared<tn::app::AppState>(client(cloud), store(box, "page.sqlite3"));
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t events = 0;
  std::string last_kind;
  bool done = false;
  tn::app::bridge::Services services;
  services.state = state;
  // May be called from the import's own threads, so every field it touches is guarded by the
  // mutex, and each event wakes the waiters below.
  services.emit_to_main = [&](std::string_view event, std::string json) {
    std::lock_guard lock(mutex);
    ++events;
    if (event == "import:done") done = true;
    if (event == "import:status") last_kind = nlohmann::json::parse(json)["kind"];
    changed.notify_all();
    return true;
  };
  tn::app::bridge::Dispatcher dispatcher(std::move(services));
  // Arguments go in as {"args": ...}. The string returned is whatever the answer callback wrote
  // before handle_invoke returned, either the answer's JSON or its error's JSON.
  auto call = [&](std::string command, const nlohmann::json& args) {
    std::string answer;
    auto payload = tn::json::parse(nlohmann::json{{"args", args}}.dump());
    dispatcher.handle_invoke(
        {std::move(command), tn::app::bridge::Payload(std::move(*payload)), {}, [&](tn::app::bridge::Answer a) {
           answer = a ? a->json : a.error().json;
         }});
    return answer;
  };
  auto start = Clock::now();
  // The scan's answer carries scanId, which the start call below passes as jobId.
  auto scan = nlohmann::json::parse(call("desktop_import_scan", {{"path", folder}}));
  if (!scan.contains("scanId")) fail("page scan: " + scan.dump());
  {
    std::unique_lock lock(mutex);
    // Waits for the latest status to settle on review or problem; problem ends the bench.
    changed.wait(lock, [&] { return last_kind == "review" || last_kind == "problem"; });
    if (last_kind != "review") fail("page review");
  }
  // A successful start answers with JSON null.
  if (call("desktop_import_start", {{"jobId", scan["scanId"]}}) != "null") fail("page start");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }
  double seconds = seconds_since(start);
  // The run task ends just after its last event; let it give its share back before the state goes.
  while (*state->imports.active != 0) std::this_thread::yield();
  std::printf("page path: %zu events to the page\n", events);
  return seconds;
}

}  // namespace

int main() {
  tn::test::Sandbox box;
  // Points the cache location into the sandbox, so anything the code caches there stays inside it.
  setenv("XDG_CACHE_HOME", box.path("cache").c_str(), 1);
  const std::string folder = box.path("designs").string();
  for (int i = 0; i < kFiles; ++i) {
    // Sizes run from 512 to 1535 bytes. For example, i = 1500 gives 512 + 476 = 988 bytes with
    // seed 1501, written to designs/set0/d1500.pes.
    auto bytes = tn::test::pattern_bytes(512 + static_cast<std::size_t>(i % 1024), static_cast<std::uint32_t>(i + 1));
    box.write(fmt::format("designs/set{}/d{}.pes", i % 100, i), std::string(bytes.begin(), bytes.end()));
  }
  tn::test::StandInCloud cloud;
  cloud.set_token(kToken);
  // The direct path runs first, then the page path, on the same folder and cloud.
  const double engine = direct(box, cloud, folder);
  const double ours = page(box, cloud, folder);
  fmt::print("engine called directly: {:.2f} s ({:.0f} files/s)\n", engine, kFiles / engine);
  fmt::print("page path: {:.2f} s ({:.0f} files/s)\n", ours, kFiles / ours);
  // The ratio is engine time over page time: 2 s against 4 s prints 2500 files/s and ratio 0.50,
  // so a ratio below 1 means the page path is slower.
  fmt::print("page import 10k small files: {:.0f} files/s (ratio {:.2f} to the engine called directly)\n",
             kFiles / ours, engine / ours);
  return 0;
}
