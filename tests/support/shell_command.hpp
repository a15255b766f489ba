#pragma once
// Runs a shell command line for the tests of our scripts.
#include <string>

namespace tn::test {

struct CommandRun {
  int status = -1;     // the exit status; -1 when it did not exit by itself
  std::string output;  // stdout and stderr together
};

CommandRun run_command(const std::string& command);

}  // namespace tn::test
