// Loads 2,000 designs of 20 KiB and 4 of 64 MiB from the stand-in cloud (a process of its own)
// onto a temporary folder, and has curl fetch the same URLs one after another on one connection
// in the same run. Ours also decrypts, hashes, flushes and renames every file; the ratio is our
// files per second to curl's. Also prints the peak memory of this process over the load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/stand_in_process.hpp"
#include "core/api/api_client.hpp"
#include "core/usb/copy_plan.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/usb_file_list.hpp"
#include "tests/support/sandbox.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_usb_load: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using tn::bench::StandInProcess;

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  StandInProcess cloud({"--token", "bench-token", "--usb-designs", "2000:20480", "--usb-designs", "4:67108864"});
  tn::test::Sandbox sandbox;

  auto http = tn::http::HttpClient::build_shipped(/*loopback_http=*/true);
  const tn::api::ApiConnection api{http, std::make_shared<tn::api::SharedBase>(cloud.base()),
                                   std::make_shared<tn::api::SharedToken>(std::string("bench-token"))};
  const auto selection = tn::json::parse(R"({"all":true})");
  auto list = tn::usb::fetch_usb_files(api, *selection);
  if (!list) fail("file list: " + list.error().text());
  const std::size_t files = list->items.size();
  std::uint64_t bytes = 0;
  for (const auto& item : list->items) bytes += item.size;
  fmt::print("{} designs, {:.1f} MiB\n", files, static_cast<double>(bytes) / (1 << 20));

  // curl, one URL after another on one connection.
  const auto config = sandbox.path("curl.config");
  {
    std::ofstream out(config);
    for (const auto& item : list->items) out << "url = \"" << item.get_url << "\"\noutput = \"/dev/null\"\n";
  }
  const auto curl_start = Clock::now();
  if (std::system(fmt::format("curl -s -S --fail --config '{}'", config.string()).c_str()) != 0) fail("curl failed");
  const double curl_seconds = seconds_since(curl_start);

  // Ours.
  const auto drive = sandbox.path("drive");
  std::filesystem::create_directories(drive);
  const double before = peak_mib();
  const auto load_start = Clock::now();
  auto plan = tn::usb::plan_load(list->items, "brother", true, drive, {});
  if (!plan) fail("plan");
  std::stop_source stop;
  tn::usb::CopySeams seams;
  seams.url_rules.allow_loopback_http = true;
  auto summary = tn::usb::copy_plan_to_drive(
      http, *plan, list->items, list->data_key, drive, stop.get_token(), [](const tn::usb::UsbEvent&) {}, seams);
  if (!summary) fail("load: " + summary.error().text());
  const double load_seconds = seconds_since(load_start);

  const double ours = static_cast<double>(files) / load_seconds;
  const double theirs = static_cast<double>(files) / curl_seconds;
  fmt::print("curl sequential GET: {:.2f} s, {:.0f} files/s\n", curl_seconds, theirs);
  fmt::print("our load: {:.2f} s, {:.0f} files/s, {} written\n", load_seconds, ours, summary->written);
  fmt::print("peak memory: {:.0f} MiB (before the load {:.0f} MiB)\n", peak_mib(), before);
  fmt::print("usb load: {:.0f} files/s (ratio {:.2f} to curl sequential GET)\n", ours, ours / theirs);
  return 0;
}
