#include "core/usb/part_maker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sandbox.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::usb {
namespace {

using test::read_file;

// Waits until the maker has made the file (it works on a thread of its own); a file never made
// fails the test instead of waiting for ever.
void wait_for(const std::filesystem::path& path) {
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(path); })) << path;
}

class PartMakerTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  std::filesystem::path root = sandbox.path("drive");
  void SetUp() override { std::filesystem::create_directories(root); }
  Folder drive() const { return *open_drive_root(system_file_ops(), root); }
  static PartMaker::Part part(const std::string& folder, const std::string& name) { return {folder, name}; }
};

TEST_F(PartMakerTest, PartsMadeAheadAreHandedOutOrDeletedAtTheEnd) {
  PartMaker maker(system_file_ops(), drive(), {part("", "a.part"), part("", "b.part"), part("", "c.part")});
  maker.folder_made("");
  wait_for(root / "b.part");
  wait_for(root / "c.part");
  const auto b = maker.take(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->folder->where(), "");
  system_file_ops().close(b->fd);
  // The load stops before the third: its part file goes, the one handed out stays the load's.
  maker.finish();
  EXPECT_TRUE(std::filesystem::exists(root / "b.part"));
  EXPECT_FALSE(std::filesystem::exists(root / "c.part"));
}

TEST_F(PartMakerTest, ExistingFilesAndUnmadeFoldersAreLeftToTheLoad) {
  sandbox.write("drive/a.part", "keep");
  PartMaker maker(system_file_ops(), drive(),
                  {part("", "a.part"), part("later", "b.part"), PartMaker::Part{}, part("", "d.part")});
  maker.folder_made("");
  // The existing file is neither emptied nor handed out; no folder is made for a part: the maker
  // waits on the unmade folder until the load reaches its part, then goes on past it.
  EXPECT_FALSE(maker.take(0));
  EXPECT_EQ(read_file(root / "a.part"), "keep");
  EXPECT_FALSE(maker.take(1));
  EXPECT_FALSE(std::filesystem::exists(root / "later"));
  EXPECT_FALSE(maker.take(2));
  wait_for(root / "d.part");
  maker.finish();
  EXPECT_EQ(read_file(root / "a.part"), "keep");
  EXPECT_FALSE(std::filesystem::exists(root / "d.part"));
}

TEST_F(PartMakerTest, PartsAreMadeOnlyInsideTheDrive) {
  // A made folder that is then swapped for a link to a folder outside: nothing is made there.
  sandbox.write("outside/keep", "x");
  std::filesystem::create_directories(root / "sub");
  PartMaker maker(system_file_ops(), drive(), {part("", "a.part"), part("sub", "b.part"), part("sub", "c.part")});
  std::filesystem::remove(root / "sub");
  std::filesystem::create_directory_symlink(sandbox.path("outside"), root / "sub");
  maker.folder_made("sub");
  maker.folder_made("");
  wait_for(root / "a.part");
  EXPECT_FALSE(maker.take(1));
  EXPECT_FALSE(maker.take(2));
  maker.finish();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path("outside")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tn::usb
