// The whole job runner against the stand-in cloud on loopback: 10,000 files of 20 KiB scanned,
// encrypted, uploaded, reported and finished, and the same files sent unencrypted by curl with
// 16 parallel PUTs to the stand-in's storage; then 20 files of 50 MiB the same two ways. The
// API round trips of tickets and batches, not the encryption, should set our pace.
//
// The stand-in runs as a process of its own (a fresh one for each side), as curl meets it and as
// the real cloud would be: its threads, its memory and its lock stay out of the process that is
// measured. --in-process runs it inside this process instead, as the benchmark used to.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stand-in cloud program, started with the token and ended with SIGTERM.
class StandInProcess {
 public:
  explicit StandInProcess(const std::string& token) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    const std::string program = std::string(TN_BINARY_DIR) + "/tests/stand_in_cloud";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string flag = "--token";
    std::string value = token;
    std::string name = program;
    char* argv[] = {name.data(), flag.data(), value.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (spawned != 0) fail("cannot start " + program);
    // Its first line: "stand-in cloud: <base> (token <token>)".
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    const std::string_view prefix = "stand-in cloud: ";
    const auto end = line.find(' ', prefix.size());
    if (!line.starts_with(prefix) || end == std::string::npos) fail("the stand-in did not start");
    base_ = line.substr(prefix.size(), end - prefix.size());
  }
  ~StandInProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string base_;
};

// One side's stand-in: a process of its own, or one inside this process.
class Cloud {
 public:
  explicit Cloud(bool in_process) {
    if (in_process) {
      inside_.emplace();
      inside_->set_token(kToken);
    } else {
      outside_.emplace(kToken);
    }
  }
  std::string base() const { return inside_ ? inside_->base() : outside_->base(); }

  static constexpr const char* kToken = "token";

 private:
  std::optional<tn::test::StandInCloud> inside_;
  std::optional<StandInProcess> outside_;
};

struct Figures {
  double ours = 0;  // seconds
  double curl = 0;
};

// Writes `count` files of `size` bytes, runs them through the runner, then through curl.
Figures measure(std::size_t count, std::size_t size, const std::string& label, bool in_process) {
  tn::test::Sandbox box;
  const auto folder = box.path("designs");
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    const auto bytes = tn::test::pattern_bytes(size, static_cast<std::uint32_t>(i + 1));
    std::ofstream(folder / fmt::format("f{:05}.pes", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  auto opened = tn::import::open_job_store(box.path("imports.sqlite3"));
  if (!opened) fail(opened.error().text());
  const std::string job = "bench";
  const auto temp_root = box.path("tmp");
  std::stop_source stop;
  auto scanned = tn::scan::scan(folder, tn::scan::job_temp_dir(temp_root, job), 8, stop.get_token(),
                                [](const tn::scan::ScanProgress&) {},
                                tn::scan::ScanOptions{std::nullopt, 100000});
  if (!scanned || scanned->items.size() != count) fail("scan");
  if (!opened->lock().insert_scanned_job(job, folder.string(), scanned->root_name,
                                         tn::import::skipped_json(scanned->skipped), false,
                                         scanned->items)) {
    fail("insert");
  }

  Figures figures;
  {
    Cloud cloud(in_process);
    auto client = std::make_shared<tn::api::ApiClient>(
        tn::api::ApiTuning{}, tn::api::HttpClient::build_shipped(), cloud.base());
    client->set_session(Cloud::kToken, std::nullopt);
    tn::import::RunEnvironment environment;
    environment.temp_root = temp_root;
    const auto start = Clock::now();
    const auto outcome = tn::import::run_import_job(client, *opened, job, std::make_shared<QuietSink>(),
                                                    std::make_shared<tn::import::RunControl>(),
                                                    std::move(environment));
    figures.ours = seconds_since(start);
    if (!outcome.is_done() || outcome.done()->added != count) {
      fail(outcome.error() ? outcome.error()->text() : "the run did not finish every file");
    }
  }
  {
    Cloud cloud(in_process);
    const auto config = box.path("curl.config");
    {
      std::ofstream out(config);
      for (std::size_t i = 0; i < count; ++i) {
        out << fmt::format("upload-file = \"{}\"\nurl = \"{}/objects/plain/{}\"\noutput = \"/dev/null\"\n",
                           (folder / fmt::format("f{:05}.pes", i)).string(), cloud.base(), i);
      }
    }
    const auto command = fmt::format("curl --parallel --parallel-max 16 --no-progress-meter -s -S -K '{}'", config.string());
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) fail("curl failed");
    figures.curl = seconds_since(start);
  }
  const double megabytes = static_cast<double>(count * size) / 1e6;
  fmt::print("{}: ours {:.2f} s ({:.0f} files/s, {:.1f} MB/s), curl parallel PUT {:.2f} s ({:.0f} files/s, {:.1f} MB/s)\n",
             label, figures.ours, count / figures.ours, megabytes / figures.ours, figures.curl,
             count / figures.curl, megabytes / figures.curl);
  std::fflush(stdout);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // --small leaves out the large files, for a quick look at the small-file pace.
  bool small_only = false;
  bool in_process = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--small") small_only = true;
    else if (flag == "--in-process") in_process = true;
    else fail("unknown option " + flag);
  }
  if (!small_only) (void)measure(20, 50u << 20, "import 20 files of 50 MiB", in_process);
  const auto small = measure(10'000, 20u << 10, "import 10k files of 20 KiB", in_process);
  const double ours = 10'000 / small.ours;
  const double curl = 10'000 / small.curl;
  fmt::print("import 10k small files: {:.0f} files/s (ratio {:.2f} to curl parallel PUT)\n", ours,
             ours / curl);
}
