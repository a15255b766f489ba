/*
 * Runs a command through the shell with stderr merged into stdout, collecting all output and the
 * exit status.
 */
#include "tests/support/shell_command.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace tn::test {

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = ::pclose(pipe);
  // Stays -1 when popen fails or the child ends by a signal.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tn::test
