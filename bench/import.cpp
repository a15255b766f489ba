// The whole job runner against the stand-in cloud on loopback: 20 files of 50 MiB and 10,000
// files of 20 KiB scanned, encrypted, uploaded, reported and finished, and the same files sent
// unencrypted by curl with 16 parallel PUTs to the stand-in's storage. The API round trips of
// tickets and batches, not the encryption, should set our pace.
//
// The stand-in runs as a process of its own (a fresh one for each side and round), as curl meets
// it and as the real cloud would be: its threads, its memory and its lock stay out of the process
// that is measured. --in-process runs it inside this process instead, as the benchmark used to.
//
// Both sides pay the same server: the stand-in works out the MD5 of every body it receives (its
// ETag) and stores the body in a heap set up for that (kStoringHeap), ours and curl's alike, on
// the clock. Its own check of our objects (decrypting each and
// comparing the SHA-256 of the plain bytes) has no counterpart for curl's plain objects, so it
// runs after our clock has stopped, on every core (--check-later), and a bad object still fails
// the benchmark.
//
// The machine may be busy with other work, so each size runs several rounds (--rounds N, 3 by
// default), ours and curl's in turn, the side that goes first alternating; the figures are the
// medians, each round's line shows the load average at its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stand_in_process.hpp"
#include "core/api/api_client.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_runner.hpp"
#include "core/scan/folder_scan.hpp"
#include "core/scan/temp_folders.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/tne1_reference.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class QuietSink final : public tn::import::ImportEventSink {
 public:
  void emit(tn::import::ImportEvent) override {}
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_import: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The 1-minute load average, as `uptime` shows it.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The processor time of this process and its ended children, in seconds.
double processor_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the stand-in said when it ended: the processor time it spent serving (unknown inside this
// process), and what it found when it checked the reported objects after the clock.
struct StandInEnd {
  std::optional<double> processor;
  std::size_t checked = 0;
  std::size_t bad = 0;
};

// What the stand-in program wrote at its end.
StandInEnd end_of(const std::vector<std::string>& lines) {
  StandInEnd end;
  bool checked = false;
  for (const auto& line : lines) {
    double seconds = 0;
    char last = 0;  // the line's own last letter, so that other lines with a number do not match
    if (std::sscanf(line.c_str(), "stand-in cloud: %lf s of processor tim%c", &seconds, &last) == 2) {
      end.processor = seconds;
    }
    if (std::sscanf(line.c_str(), "stand-in cloud: %zu objects checked later, %zu bad", &end.checked, &end.bad) == 2) {
      checked = true;
    }
  }
  if (!checked) fail("the stand-in did not report its checks");
  return end;
}

// One side's stand-in: a process of its own, or one inside this process.
class Cloud {
 public:
  explicit Cloud(bool in_process) {
    if (in_process) {
      inside_.emplace();
      inside_->set_token(kToken);
      inside_->set_check_later(true);
    } else {
      outside_.emplace(std::vector<std::string>{"--token", kToken, "--check-later"}, std::string(kStoringHeap));
    }
  }
  std::string base() const { return inside_ ? inside_->base() : outside_->base(); }

  StandInEnd finish() {
    if (inside_) {
      const auto checks = inside_->run_later_checks();
      return {std::nullopt, checks.checked, checks.bad};
    }
    return end_of(outside_->finish());
  }

  static constexpr const char* kToken = "token";
  // The stand-in keeps every object it receives, ours and curl's, in fresh memory. Faulted in a
  // small page at a time from a heap per connection thread, each grown a few pages per object,
  // that memory cost it several times what serving the requests did (most of all on a virtual
  // machine). One heap grown in large steps and backed by huge pages where the system has them
  // makes storing cheap for both sides.
  static constexpr const char* kStoringHeap =
      "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:glibc.malloc.top_pad=33554432";

 private:
  std::optional<tn::test::StandInCloud> inside_;
  std::optional<tn::bench::StandInProcess> outside_;
};

// One side's run: its time, and the processor time of the client and of the stand-in.
struct Run {
  double seconds = 0;
  double client = 0;
  std::optional<double> stand_in;
};

// `count` files of `size` bytes in a folder of a sandbox, and the job store the runs use.
class Sample {
 public:
  Sample(std::size_t count, std::size_t size) : count_(count), size_(size), folder_(box_.path("designs")) {
    std::filesystem::create_directories(folder_);
    for (std::size_t i = 0; i < count; ++i) {
      const auto bytes = tn::test::pattern_bytes(size, static_cast<std::uint32_t>(i + 1));
      std::ofstream(file(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto opened = tn::import::open_job_store(box_.path("imports.sqlite3"));
    if (!opened) fail(opened.error().text());
    store_.emplace(std::move(*opened));
  }

  std::filesystem::path file(std::size_t i) const { return folder_ / fmt::format("f{:05}.pes", i); }

  // Our runner through the whole job, a fresh one each time.
  Run ours(bool in_process) {
    const std::string job = fmt::format("bench-{}", ++runs_);
    const auto temp_root = box_.path("tmp");
    std::stop_source stop;
    auto scanned = tn::scan::scan(
        folder_, tn::scan::job_temp_dir(temp_root, job), 8, stop.get_token(), [](const tn::scan::ScanProgress&) {},
        tn::scan::ScanOptions{std::nullopt, 100000});
    if (!scanned || scanned->items.size() != count_) fail("scan");
    if (!store_->lock().insert_scanned_job(job, folder_.string(), scanned->root_name,
                                           tn::import::skipped_json(scanned->skipped), false, scanned->items)) {
      fail("insert");
    }
    Cloud cloud(in_process);
    auto client = std::make_shared<tn::api::ApiClient>(
        tn::api::ApiTuning{}, tn::http::HttpClient::build_shipped(/*loopback_http=*/true), cloud.base());
    client->set_session(Cloud::kToken, std::nullopt);
    tn::import::RunEnvironment environment;
    environment.temp_root = temp_root;
    const double processor = processor_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const auto outcome = tn::import::run_import_job(client, *store_, job, std::make_shared<QuietSink>(),
                                                    std::make_shared<tn::import::RunControl>(), std::move(environment));
    const double took = seconds_since(start);
    const double client_processor = processor_seconds(RUSAGE_SELF) - processor;
    if (!outcome.is_done() || outcome.done()->added != count_) {
      fail(outcome.error() ? outcome.error()->text() : "the run did not finish every file");
    }
    const auto end = cloud.finish();
    if (end.checked != count_ || end.bad != 0) {
      fail(fmt::format("the stand-in checked {} objects later, {} of them bad", end.checked, end.bad));
    }
    return {took, client_processor, end.processor};
  }

  // curl's PUTs of the same files as they are.
  Run curl(bool in_process) {
    Cloud cloud(in_process);
    const auto config = box_.path("curl.config");
    {
      std::ofstream out(config);
      for (std::size_t i = 0; i < count_; ++i) {
        out << fmt::format("upload-file = \"{}\"\nurl = \"{}/objects/plain/{}\"\noutput = \"/dev/null\"\n",
                           file(i).string(), cloud.base(), i);
      }
    }
    const auto command =
        fmt::format("curl --parallel --parallel-max 16 --no-progress-meter -s -S -K '{}'", config.string());
    const double processor = processor_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) fail("curl failed");
    const double took = seconds_since(start);
    const double client_processor = processor_seconds(RUSAGE_CHILDREN) - processor;
    return {took, client_processor, cloud.finish().processor};
  }

  double megabytes() const { return static_cast<double>(count_ * size_) / 1e6; }

 private:
  tn::test::Sandbox box_;
  std::size_t count_;
  std::size_t size_;
  std::filesystem::path folder_;
  std::optional<tn::import::JobStore> store_;
  int runs_ = 0;
};

struct Figures {
  double ours = 0;  // seconds, the median of the rounds
  double curl = 0;
};

// Runs `rounds` rounds of both sides over the same files and prints each round.
Figures measure(std::size_t count, std::size_t size, const std::string& label, int rounds, bool in_process) {
  Sample sample(count, size);
  std::vector<double> ours;
  std::vector<double> curl;
  // How a side's run reads: its time, pace and processor time (client + stand-in).
  auto text = [&](const Run& run) {
    std::string cpu = fmt::format("{:.2f}", run.client);
    if (run.stand_in) cpu += fmt::format(" + stand-in {:.2f}", *run.stand_in);
    return fmt::format("{:.2f} s ({:.0f} files/s, {:.1f} MB/s, processor {} s)", run.seconds, count / run.seconds,
                       sample.megabytes() / run.seconds, cpu);
  };
  // One unmeasured run first: the first stand-in of a size finds its memory still held by the
  // files just written, and the side that met it was always ours.
  (void)sample.curl(in_process);
  for (int round = 1; round <= rounds; ++round) {
    // The side that goes first alternates, so that neither always meets a warmer cache.
    Run our_run;
    if (round % 2 == 1) our_run = sample.ours(in_process);
    const Run curl_run = sample.curl(in_process);
    if (round % 2 == 0) our_run = sample.ours(in_process);
    ours.push_back(our_run.seconds);
    curl.push_back(curl_run.seconds);
    fmt::print("{}, round {}: ours {}, curl parallel PUT {}, load average {:.1f}\n", label, round, text(our_run),
               text(curl_run), load_average());
    std::fflush(stdout);
  }
  return {median(ours), median(curl)};
}

}  // namespace

int main(int argc, char** argv) {
  // --small leaves out the large files and --large the small ones, for a quick look at one pace.
  bool small = true;
  bool large = true;
  bool in_process = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--small")
      large = false;
    else if (flag == "--large")
      small = false;
    else if (flag == "--in-process")
      in_process = true;
    else if (flag == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      fail("unknown option " + flag);
  }
  constexpr std::size_t kLargeCount = 20;
  constexpr std::size_t kLargeSize = 50u << 20;
  constexpr std::size_t kSmallCount = 10'000;
  constexpr std::size_t kSmallSize = 20u << 10;
  std::optional<Figures> large_figures;
  std::optional<Figures> small_figures;
  if (large) large_figures = measure(kLargeCount, kLargeSize, "import 20 files of 50 MiB", rounds, in_process);
  if (small) small_figures = measure(kSmallCount, kSmallSize, "import 10k files of 20 KiB", rounds, in_process);
  if (large_figures) {
    const double mb_per_s = static_cast<double>(kLargeCount * kLargeSize) / 1e6 / large_figures->ours;
    fmt::print("import 20x50MiB: {:.0f} MB/s (ratio {:.2f} to curl parallel PUT)\n", mb_per_s,
               large_figures->curl / large_figures->ours);
  }
  if (small_figures) {
    fmt::print("import 10k small files: {:.0f} files/s (ratio {:.2f} to curl parallel PUT)\n",
               kSmallCount / small_figures->ours, small_figures->curl / small_figures->ours);
  }
}
