// The machine profile's folders on a new volume: which entries are made, and that nothing outside
// the volume is reached.
#include "core/drive/skeleton_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

namespace fs = std::filesystem;

// Lists every entry below root, relative to it and sorted, so the comparison does not depend on
// the order the iterator yields.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    made.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(made.begin(), made.end());
  return made;
}

TEST(SkeletonFolders, UsableEntriesWithTheirParents) {
  test::Sandbox box;
  fs::create_directories(box.path("volume/EMB"));
  // Unusable entries are skipped, not failed: leading or trailing slashes, empty parts, '.', '..',
  // backslashes, colons and tabs. Deep/er/folder also brings in its missing parents, and the
  // existing EMB is accepted.
  const std::vector<std::string> skeleton{"EMB", "EMB/Embf", "/x",  "y/",   "EMB//z", "EMB/../w",      "",
                                          ".",   "a\\b",     "c:d", "e\tf", "..",     "Deep/er/folder"};
  ASSERT_TRUE(create_skeleton_folders(box.path("volume"), skeleton));
  EXPECT_EQ(tree(box.path("volume")),
            (std::vector<std::string>{"Deep", "Deep/er", "Deep/er/folder", "EMB", "EMB/Embf"}));
  EXPECT_EQ(skeleton_entry_parts("EMB/Embf"), (std::vector<std::string>{"EMB", "Embf"}));
  // A trailing slash gives no parts, which is why "y/" is skipped above.
  EXPECT_EQ(skeleton_entry_parts("EMB/"), std::nullopt);
}

TEST(SkeletonFolders, ALinkOrAFileInTheWayStopsAndNothingOutsideIsMade) {
  test::Sandbox box;
  fs::create_directories(box.path("volume"));
  fs::create_directories(box.path("outside"));
  // A link on the volume to a folder elsewhere is not followed.
  fs::create_directory_symlink(box.path("outside"), box.path("volume/EMB"));
  auto linked = create_skeleton_folders(box.path("volume"), std::vector<std::string>{"EMB/Embf", "Other"});
  ASSERT_FALSE(linked);
  // The link at EMB makes the call fail instead of creating Embf in the folder it points to.
  EXPECT_TRUE(fs::is_empty(box.path("outside")));
  EXPECT_FALSE(fs::exists(box.path("volume/Other")));  // the first failure stops

  fs::remove(box.path("volume/EMB"));
  box.write("volume/EMB", "a file where the folder goes");
  auto blocked = create_skeleton_folders(box.path("volume"), std::vector<std::string>{"EMB/Embf"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory));

  // A volume root that does not exist is also a failure.
  EXPECT_FALSE(create_skeleton_folders(box.path("missing"), std::vector<std::string>{"EMB"}));
}

}  // namespace
}  // namespace tn::drive
