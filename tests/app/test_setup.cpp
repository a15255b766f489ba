/*
 * Checks start-up preparation. remove_leftover_import_folders deletes leftover import folders
 * under a temp folder and returns how many it removed. prepare_shared_state builds the one shared
 * app record from a setup: it clears leftover folders, opens the job store, prunes jobs the page
 * can no longer reach and configures the API connection. On later calls it hands back that same
 * record.
 */
#include "app/app_state.hpp"
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "app/shared_state.hpp"
#include "core/import/job_store.hpp"
#include "tests/support/import_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

namespace fs = std::filesystem;

TEST(Setup, LeftoverImportFoldersGoWithoutFollowingLinks) {
  tn::test::Sandbox box;
  fs::path temp = box.path("tmp");
  // Only entries whose name begins with the exact lowercase prefix are removed, the bare prefix
  // included; a capitalised name, a shorter name and a plain file carrying the prefix all stay.
  box.write("tmp/threadnest-import-abc12345/a/b/design.pes", "x");
  fs::create_directories(temp / "threadnest-import-");
  box.write("tmp/Threadnest-import-keep/design.pes", "x");
  fs::create_directories(temp / "threadnest-impor");
  box.write("tmp/threadnest-import-file", "a file of that name stays");
  box.write("outside/precious.pes", "keep");
  // A link is removed as a link, and a link inside a removed folder is not followed, so the
  // outside file survives; four entries go in all.
  fs::create_directory_symlink(box.path("outside"), temp / "threadnest-import-link");
  fs::create_directories(temp / "threadnest-import-inner");
  fs::create_directory_symlink(box.path("outside"), temp / "threadnest-import-inner" / "to-outside");

  EXPECT_EQ(remove_leftover_import_folders(temp), 4u);
  EXPECT_FALSE(fs::exists(temp / "threadnest-import-abc12345"));
  EXPECT_FALSE(fs::exists(temp / "threadnest-import-"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "threadnest-import-link")));
  EXPECT_FALSE(fs::exists(temp / "threadnest-import-inner"));
  EXPECT_TRUE(fs::exists(temp / "Threadnest-import-keep" / "design.pes"));
  EXPECT_TRUE(fs::exists(temp / "threadnest-impor"));
  EXPECT_TRUE(fs::exists(temp / "threadnest-import-file"));
  EXPECT_TRUE(fs::exists(box.path("outside/precious.pes")));

  // A temp folder that does not exist gives 0.
  EXPECT_EQ(remove_leftover_import_folders(box.path("missing")), 0u);
}

TEST(Setup, SharedStateIsMadeOnceWithItsStartValues) {
  tn::test::Sandbox box;
  box.write("tmp/threadnest-import-old/x", "x");
  SharedSetup setup{box.path("data/deep/com.threadnest.desktop"), box.path("tmp"), "https://app.example.test//"};
  // Left by the last run of the program: a scan whose review never went out, one whose creation
  // went out without an answer, and one the server took.
  fs::create_directories(setup.data_dir);
  {
    auto store = import::open_job_store(setup.data_dir / "imports.sqlite3");
    ASSERT_TRUE(store);
    auto db = store->lock();
    const auto items = tn::test::scan_items(3);
    // All three jobs start as scanned jobs with three items, and the next two lines move two of
    // them on.
    for (const char* id : {"never-sent", "sent-no-answer", "taken"}) {
      ASSERT_TRUE(db.insert_scanned_job(id, "/home/me/d", "d", "{}", false, items));
    }
    ASSERT_TRUE(db.mark_creation_sent("sent-no-answer"));
    ASSERT_TRUE(db.set_server_job_id("taken", "s-1"));
  }
  auto state = prepare_shared_state(setup);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(fs::exists(setup.data_dir / "imports.sqlite3"));
  EXPECT_FALSE(fs::exists(box.path("tmp/threadnest-import-old")));
  {
    // Nothing that the page can no longer reach is kept.
    auto db = (*state)->imports.store.lock();
    // The never-sent job and its files are deleted, while the two whose creation went out are
    // kept.
    EXPECT_EQ(*db.load_job("never-sent"), std::nullopt);
    EXPECT_TRUE(db.load_files("never-sent")->empty());
    EXPECT_TRUE(*db.load_job("sent-no-answer"));
    EXPECT_TRUE(*db.load_job("taken"));
  }
  // The trailing slashes of the given base address are trimmed, no token is set, and the status
  // starts idle.
  EXPECT_EQ((*state)->api->connection().base->get(), "https://app.example.test");
  EXPECT_FALSE((*state)->api->connection().token->get());
  EXPECT_EQ((*state)->imports.current_status().to_json().dump(), R"({"kind":"idle"})");
  // Without a test build's trust hook, plain http to this machine is refused like any other.
  EXPECT_TRUE((*state)->api->connection().http->settings().https_only);
  EXPECT_FALSE((*state)->api->connection().http->settings().loopback_http);
  EXPECT_EQ(shared_state().app(), *state);

  // A second setup keeps the first record.
  auto again = prepare_shared_state(SharedSetup{box.path("data2"), box.path("tmp"), "https://other.test"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *state);

  box.write("blocked", "a file where the folder should go");
  // A later call can still fail: a file standing where the data folder's parent should be makes it
  // return an error instead of the kept record.
  EXPECT_FALSE(prepare_shared_state(SharedSetup{box.path("blocked/data"), box.path("tmp"), "https://x.test"}));
}

}  // namespace
}  // namespace tn::app
