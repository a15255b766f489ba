#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "core/drive/run_program.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

TEST(LogFolder, DataFolderThenIdentifierThenLogs) {
  const std::filesystem::path home = "/home/maker";
  struct Case {
    const char* xdg;
    const char* expected;
  };
  const Case cases[] = {
      {"/data", "/data/com.threadnest.desktop/logs"},
      {"", "com.threadnest.desktop/logs"},  // set but empty: relative to the working folder
      {nullptr, "/home/maker/.local/share/com.threadnest.desktop/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "<unset>");
    EXPECT_EQ(log_dir_for(c.xdg, home), std::filesystem::path(c.expected));
  }
}

TEST(DailyLog, AFolderThatCannotBeMadeLeavesTheProgramWithoutALog) {
  test::Sandbox sandbox;
  bool asked = false;
  auto guard = open_daily_log(sandbox.path("logs"), [&](const std::filesystem::path&) {
    asked = true;
    return std::make_error_code(std::errc::permission_denied);
  });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(guard.has_value());
  log::write(log::Level::Error, "threadnest_desktop", "goes nowhere");  // and does not fail
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("logs")));
}

// Started where no display can be opened (over ssh, in a container), the program tells its
// caller why on the standard error stream and ends with a failure, and its log says so too.
TEST(StartFailure, WithoutADisplayTheProgramSaysWhyAndFails) {
  test::Sandbox sandbox;
  test::UserFolders folders(sandbox);
  const auto words = test::program_words(folders, {"DISPLAY", "WAYLAND_DISPLAY"});
  auto run = drive::run_program(words[0], words);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->errors, "threadnest: cannot open the display\n");
  const std::string log = folders.log_tail();
  EXPECT_TRUE(log.ends_with(" ERROR the app could not start error=cannot open the display")) << log;
}

}  // namespace
}  // namespace tn::app
