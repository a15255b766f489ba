/*
 * Checks the command table: names are sorted, share the desktop_ prefix and fall within length
 * bounds, lookup is exact to the byte, each command has its run mode, and permission and refusal
 * texts are derived from the command name.
 */
#include "app/bridge/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tn::app::bridge {
namespace {

TEST(Commands, NamesAreExactAndSorted) {
  EXPECT_TRUE(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; }));
  for (const auto& c : kCommands) {
    EXPECT_TRUE(c.name.starts_with("desktop_")) << c.name;
    // Names run from 16 to 28 characters; desktop_app_info, for example, is exactly 16.
    EXPECT_GE(c.name.size(), 16u) << c.name;
    EXPECT_LE(c.name.size(), 28u) << c.name;
    ASSERT_TRUE(find_command(c.name)) << c.name;
    EXPECT_EQ(find_command(c.name)->name, c.name);
  }
}

TEST(Commands, NearMissesAreNotCommands) {
  const std::string_view misses[] = {"desktop_app_infos",
                                     "Desktop_app_info",
                                     "desktop_app_info ",
                                     " desktop_app_info",
                                     "desktop_app_inf",
                                     "desktop_",
                                     "",
                                     "desktop-app-info",
                                     "DESKTOP_APP_INFO"};
  for (auto name : misses) EXPECT_FALSE(find_command(name)) << '"' << name << '"';
  // A trailing NUL inside the view's length still makes a different name, so lookup compares the
  // full length of the view.
  EXPECT_FALSE(find_command(std::string_view("desktop_app_info\0", 17)));
}

TEST(Commands, RunsAsTheTableSays) {
  const std::pair<std::string_view, Runs> rows[] = {
      {"desktop_app_info", Runs::InPlace},       {"desktop_import_status", Runs::InPlace},
      {"desktop_import_scan", Runs::InPlace},    {"desktop_import_retry", Runs::Task},
      {"desktop_import_choose_zip", Runs::Task}, {"desktop_usb_drives", Runs::Task},
      {"desktop_file_save", Runs::Task},         {"desktop_downloads_read", Runs::InPlace},
  };
  for (auto [name, runs] : rows) EXPECT_EQ(find_command(name)->runs, runs) << name;
  auto tasks =
      std::count_if(kCommands.begin(), kCommands.end(), [](const CommandInfo& c) { return c.runs == Runs::Task; });
  // Eleven commands run as tasks and the rest run in place; the rows above pin a sample of each
  // kind.
  EXPECT_EQ(tasks, 11);
}

// A permission name puts allow- or deny- before the command name, with underscores turned into
// hyphens.
TEST(Commands, PermissionNamesAndRefusals) {
  EXPECT_EQ(allow_permission("desktop_usb_plan_load"), "allow-desktop-usb-plan-load");
  EXPECT_EQ(deny_permission("desktop_app_info"), "deny-desktop-app-info");
  EXPECT_EQ(not_allowed_text("desktop_import_status"), "Command desktop_import_status not allowed by ACL");
  EXPECT_EQ(not_found_text("desktop_app_infos"), "Command desktop_app_infos not found");
}

}  // namespace
}  // namespace tn::app::bridge
