#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  log::set_sink({});
  bool asked = false;
  bool opened = open_daily_log(sandbox.path("logs"), [&](const std::filesystem::path&) {
    asked = true;
    return std::make_error_code(std::errc::permission_denied);
  });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(opened);
  log::write(log::Level::Error, "threadnest_desktop", "goes nowhere");  // and does not fail
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("logs")));
}

TEST(DailyLog, LinesGoToTheDaysFileInTheirLayout) {
  test::Sandbox sandbox;
  auto folder = sandbox.path("logs");
  ASSERT_TRUE(open_daily_log(folder, [](const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return ec;
  }));
  log::write(log::Level::Info, "threadnest_desktop", "device permission asked",
             {log::display("kind", "camera"), log::text("note", "a \"b\"")});
  log::write(log::Level::Debug, "threadnest_desktop", "not written");
  log::set_sink({});
  auto files = std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  ASSERT_EQ(files, 1);
  auto file = std::filesystem::directory_iterator(folder)->path();
  EXPECT_TRUE(file.filename().string().starts_with("threadnest."));
  EXPECT_EQ(file.extension(), ".log");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  EXPECT_TRUE(line.ends_with("Z  INFO device permission asked kind=camera note=\"a \\\"b\\\"\"\n")) << line;
  EXPECT_EQ(line.find("not written"), std::string::npos);
}

TEST(LogLine, LevelsAreRightAlignedInFiveCharacters) {
  struct Case {
    log::Level level;
    const char* line;
  };
  const Case cases[] = {
      {log::Level::Info, "T  INFO m\n"},
      {log::Level::Warn, "T  WARN m\n"},
      {log::Level::Error, "T ERROR m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_line(log::Event{c.level, "t", "m", {}}, "T"), c.line);
  EXPECT_EQ(log::format_line(log::Event{log::Level::Error, "t", "m", {log::display("details", "a\nb")}}, "T"),
            "T ERROR m details=a\nb\n");
}

}  // namespace
}  // namespace tn::app
