#pragma once
// The stand-in cloud as a program of its own, so that its work is not counted in the benchmark's
// process: started with the given options (and malloc settings, if given), its base address read
// from its first line, ended with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tn::bench {

class StandInProcess {
 public:
  // `tunables` go to the program's malloc (GLIBC_TUNABLES), after any this process has.
  explicit StandInProcess(std::vector<std::string> args, std::string tunables = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) failed("pipe");
    const std::string program = std::string(TN_BINARY_DIR) + "/tests/stand_in_cloud";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    if (!tunables.empty()) {
      const char* given = std::getenv("GLIBC_TUNABLES");
      env_text.push_back("GLIBC_TUNABLES=" + (given ? std::string(given) + ":" : std::string()) + tunables);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (tunables.empty() || !std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (spawned != 0) {
      pid_ = -1;
      failed("cannot start " + program);
    }
    // Its first line: "stand-in cloud: <base> ...".
    const std::string line = read_line();
    const std::string_view prefix = "stand-in cloud: ";
    const auto end = line.find(' ', prefix.size());
    if (!line.starts_with(prefix) || end == std::string::npos) failed("the stand-in did not start");
    base_ = line.substr(prefix.size(), end - prefix.size());
  }
  ~StandInProcess() { (void)finish(); }
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  const std::string& base() const { return base_; }

  // Stops the stand-in and gives the lines it wrote after its first; none once it has ended.
  std::vector<std::string> finish() {
    std::vector<std::string> lines;
    if (pid_ < 0) return lines;
    ::kill(pid_, SIGTERM);
    for (std::string line; !(line = read_line()).empty();) lines.push_back(std::move(line));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
    pid_ = -1;
    return lines;
  }

 private:
  [[noreturn]] static void failed(const std::string& what) {
    std::fprintf(stderr, "stand-in: %s\n", what.c_str());
    std::exit(1);
  }

  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string base_;
};

}  // namespace tn::bench
