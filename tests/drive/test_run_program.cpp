/*
 * Tests run_program by starting real tools with a word list and optional standard input, then
 * checking the captured output, errors and exit code, or the error code when the program cannot
 * start. The run helper uses the first word as the program path, so each word list begins with an
 * absolute path.
 */
#include "core/drive/run_program.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace tn::drive {
namespace {

std::expected<ProgramRun, std::error_code> run(std::vector<std::string> words, std::string_view input = {}) {
  return run_program(words[0], words, input);
}

TEST(RunProgram, WordsReachTheToolUnchanged) {
  auto done = run({"/usr/bin/printf", "%s|", "a b", "\"q\"", "$HOME", "x\\"});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->output, "a b|\"q\"|$HOME|x\\|");
  EXPECT_EQ(done->exit_code, 0);
}

TEST(RunProgram, InputOutputErrorsAndExitCodes) {
  auto echoed = run({"/bin/cat"}, "label: dos\n");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->output, "label: dos\n");
  auto failed = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->output, "out\n");
  EXPECT_EQ(failed->errors, "err\n");
  EXPECT_EQ(failed->exit_code, 3);
  auto killed = run({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  // A tool killed by a signal reports 128 plus the signal number, so 137 for SIGKILL.
  EXPECT_EQ(killed->exit_code, 128 + 9);
}

TEST(RunProgram, StartFailureIsAnError) {
  auto missing = run({"/nonexistent/tool"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(RunProgram, ToolThatReadsNothingDoesNotStallUs) {
  // Ignoring SIGPIPE keeps the test process alive when 1 MiB of input meets a tool that exits
  // without reading it.
  std::signal(SIGPIPE, SIG_IGN);
  auto done = run({"/bin/true"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->exit_code, 0);
}

}  // namespace
}  // namespace tn::drive
