// The program's menu items with the system's own opener: "Open log folder" makes the folder and
// hands it to the default program for folders (named in a mimeapps.list of the test's own), and
// "Copy diagnostics" fills the clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/program_menu.hpp"
#include "app/startup.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tn::test::read_file;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(MenuActions, OpenLogFolderMakesItAndOpensItWithTheFolderProgram) {
  // run-gui gives the test folders of its own; the opener's desktop file and mimeapps.list go there.
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(data && config);
  const fs::path opened = fs::path(data) / "opened.txt";
  const fs::path opener = fs::path(data) / "opener.sh";
  write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(opener, fs::perms(0755));
  write_file(
      fs::path(data) / "applications/tn-test-folders.desktop",
      "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + opener.string() + " %u\nMimeType=inode/directory;\n");
  write_file(fs::path(config) / "mimeapps.list", "[Default Applications]\ninode/directory=tn-test-folders.desktop\n");
  ASSERT_FALSE(fs::exists(log_dir()));

  auto app = shell::Application::build(
      test::local_main_options("com.threadnest.test.menuactions", "<!doctype html><title>m</title>", {},
                               [](shell::Application& program) { return set_program_menu(program); }));
  ASSERT_TRUE(app) << app.error().text;
  test::run_with_driver(*app, [&](const shell::Application& app) {
    auto choose = [&](const char* id) {
      test::on_main<int>(app, [app, id] {
        g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string(id));
        return 0;
      });
    };
    choose("logs");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(opened) && !read_file(opened).empty(); }, 30s));
    EXPECT_TRUE(fs::is_directory(log_dir()));
    // GIO hands a local file's URI to the program as its path.
    EXPECT_EQ(read_file(opened), log_dir().string());

    choose("diagnostics");
    auto text = test::on_main<std::optional<std::string>>(app, [app] { return app.clipboard_text(); });
    ASSERT_TRUE(text && *text);
    EXPECT_TRUE((*text)->starts_with("Threadnest desktop 1.3.0 (linux / direct)\n")) << **text;
  });
}

}  // namespace
}  // namespace tn::app
