/*
 * Spawns a program with posix_spawn, wiring its standard input, output and error to three pipes. A
 * single poll loop then feeds the input and drains both outputs until the child closes them, and
 * finally reaps the child and folds a signal death into the exit code. Pipe closes its descriptors
 * on every return path, and the parent's copies of the child's pipe ends are closed right after
 * spawning so that end-of-file can arrive.
 */
#include "core/drive/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// The current environment, which the child inherits unchanged.
extern char** environ;

namespace tn::drive {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 places on 0, 1
    // and 2; dup2 clears the flag on its target.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<ProgramRun, std::error_code> run_program(const std::filesystem::path& program,
                                                       std::span<const std::string> arguments, std::string_view input) {
  Pipe in, out, err;
  // Any pipe already opened is closed again by its destructor.
  if (!in.open() || !out.open() || !err.open()) return std::unexpected(last_error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  // A program that ignores SIGPIPE (to feed a tool safely) must not hand that on to the tool.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn reports failure as its return value, not through errno.
  if (spawned != 0) return std::unexpected(std::error_code(spawned, std::generic_category()));
  // The child holds its own copies now; without closing these, the reads below would never see
  // end-of-file and the child would never see its input end.
  in.close_read();
  out.close_write();
  err.close_write();

  // Input fits a pipe's buffer for every tool we feed (a line or two), but write it through poll
  // anyway so that a tool that does not read cannot stall us.
  ProgramRun run;
  std::size_t written = 0;
  // Empty input closes the child's standard input at once, so a tool that reads it sees
  // end-of-file straight away.
  if (input.empty()) in.close_write();
  // The loop ends only when both output pipes have reached end-of-file or failed; a pending input
  // write alone does not keep it running.
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A write failure other than an interruption, such as EPIPE when the tool has exited,
        // abandons the rest of the input so the pipe gets closed.
        if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written >= input.size()) in.close_write();
        continue;
      }
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == out.read ? run.output : run.errors;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (fds[i].fd == out.read) {
        out.close_read();
      } else {
        err.close_read();
      }
    }
  }
  in.close_write();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // Exit codes pass through; a death by a signal becomes 128 plus the signal number, so signal 9
  // gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace tn::drive
