// The update's check, download and signature check of a 200 MiB package from the stand-in cloud
// on loopback, against `curl -o` and `minisign -V` of the same package in the same run. The
// stand-in runs as a process of its own, as curl meets it and as the download site would be.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/stand_in_process.hpp"
#include "core/text/base64.hpp"
#include "core/update/http_fetcher.hpp"
#include "core/update/updater.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPackageBytes = 200u << 20;
constexpr int kRounds = 3;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_update: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using tn::test::read_file;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

using tn::bench::StandInProcess;

}  // namespace

int main() {
  tn::test::Sandbox box;
  const auto dir = box.root().string();
  // Random bytes: a compressed package does not compress further.
  {
    std::string package(kPackageBytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(package.data() + i, &v, 8);
    }
    box.write("package.tar.gz", package);
  }
  run(fmt::format("cd '{}' && minisign -G -W -p pub -s sec >/dev/null 2>&1", dir));
  run(fmt::format("cd '{}' && minisign -S -s sec -m package.tar.gz -x package.minisig -t 'threadnest 1.4.0' >/dev/null",
                  dir));
  const std::string signature = read_file(box.path("package.minisig"));
  const std::string public_key = read_file(box.path("pub"));
  auto bytes_of = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };

  // The manifest names the server's port, so the port is chosen first: one that a server
  // started on port 0 was given, then left free again.
  std::uint16_t port = 0;
  {
    StandInProcess probe({"--port", "0"});
    port = static_cast<std::uint16_t>(std::stoul(probe.base().substr(probe.base().rfind(':') + 1)));
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const std::string package_path = "/downloads/linux/threadnest-1.4.0-linux-x86_64.tar.gz";
  nlohmann::json manifest = {
      {"version", "1.4.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", base + package_path}, {"signature", tn::text::base64_encode(bytes_of(signature))}}}}}};
  box.write("latest.json", manifest.dump());

  StandInProcess cloud({"--port", std::to_string(port), "--serve",
                        "/downloads/linux/latest.json=" + box.path("latest.json").string(), "--serve",
                        package_path + "=" + box.path("package.tar.gz").string()});
  if (cloud.base() != base) fail("the stand-in did not start on port " + std::to_string(port));

  auto settings = tn::http::HttpSettings::shipped();
  settings.loopback_http = true;  // the stand-in serves plain http on this machine
  auto http = tn::http::HttpClient::build(settings);
  if (!http) fail("http client");
  tn::update::UpdaterConfig config{base + "/downloads/linux/latest.json", tn::text::base64_encode(bytes_of(public_key)),
                                   "1.3.0", true};

  double ours = 1e9;
  double theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    {
      const auto start = Clock::now();
      auto updater = tn::update::Updater::make(config, std::make_shared<tn::update::HttpUpdateFetcher>(*http));
      if (!updater) fail(updater.error().text());
      auto found = updater->check();
      if (!found || !*found) fail("the check found no update");
      std::uint64_t received = 0;
      auto package =
          updater->download(**found, [&](std::uint64_t piece, std::optional<std::uint64_t>) { received += piece; });
      if (!package) fail(package.error().text());
      if (package->size() != kPackageBytes || received != kPackageBytes) fail("short package");
      ours = std::min(ours, seconds_since(start));
    }
    {
      std::filesystem::remove(box.path("curl.tar.gz"));
      const auto start = Clock::now();
      run(fmt::format("curl -sf -o '{}/curl.tar.gz' '{}{}'", dir, base, package_path));
      run(fmt::format("minisign -V -q -p '{}/pub' -m '{}/curl.tar.gz' -x '{}/package.minisig'", dir, dir, dir));
      theirs = std::min(theirs, seconds_since(start));
    }
  }
  // Where our time goes: the download alone, and the signature check alone.
  {
    tn::update::HttpUpdateFetcher fetcher(*http);
    auto start = Clock::now();
    auto reply = fetcher.get(base + package_path, tn::update::kMaxPackageBytes, {});
    const double fetch = seconds_since(start);
    if (!reply) fail(reply.error().detail);
    auto key = tn::update::read_public_key_file(public_key);
    auto sig = tn::update::read_signature_file(signature);
    if (!key || !sig) fail("key or signature");
    start = Clock::now();
    if (!tn::update::verify(*key, *sig, reply->body)) fail("verify");
    fmt::print("download {:.3f} s, signature check {:.3f} s\n", fetch, seconds_since(start));
  }
  const double mb = kPackageBytes / 1e6;
  fmt::print("ours {:.3f} s, curl+minisign {:.3f} s (best of {})\n", ours, theirs, kRounds);
  fmt::print("update 200MiB: {:.0f} MB/s (ratio {:.2f} to curl+minisign)\n", mb / ours, theirs / ours);
}
