#pragma once
// Starting a tool by its absolute path with an argument vector (never through a shell), feeding it
// a short input and collecting what it writes. Used by the drive helper, our diskpart and the
// format request of the desktop program.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tn::drive {

struct ProgramRun {
  int exit_code = 0;  // 128 + the signal number when a signal ended it
  std::string output;
  std::string errors;
};

// Runs `program` with `arguments` (word 0 is the program's path), standard input fed from `input`
// (closed at once when empty), and waits for it without a time limit. The environment is
// inherited. A start failure is the error; the tool's own failure is its exit code. A caller that
// feeds input ignores SIGPIPE, so that a tool ending before it read everything cannot end us.
std::expected<ProgramRun, std::error_code> run_program(const std::filesystem::path& program,
                                                       std::span<const std::string> arguments,
                                                       std::string_view input = {});

}  // namespace tn::drive
