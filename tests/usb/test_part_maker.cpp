#include "core/usb/part_maker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/sandbox.hpp"

namespace tn::usb {
namespace {

using test::read_file;

// Waits until the maker has made the file (it works on a thread of its own).
void wait_for(const std::filesystem::path& path) {
  while (!std::filesystem::exists(path)) std::this_thread::yield();
}

class PartMakerTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  std::filesystem::path root = sandbox.path("drive");
  void SetUp() override { std::filesystem::create_directories(root); }
  PartMaker::Part part(const std::string& folder, const std::string& name) const {
    return {folder, (folder.empty() ? root : root / folder) / name};
  }
};

TEST_F(PartMakerTest, PartsMadeAheadAreHandedOutOrDeletedAtTheEnd) {
  PartMaker maker(system_file_ops(), {part("", "a.part"), part("", "b.part"), part("", "c.part")});
  maker.folder_made("");
  wait_for(root / "b.part");
  wait_for(root / "c.part");
  const auto b = maker.take(1);
  ASSERT_TRUE(b);
  system_file_ops().close(*b);
  // The load stops before the third: its part file goes, the one handed out stays the load's.
  maker.finish();
  EXPECT_TRUE(std::filesystem::exists(root / "b.part"));
  EXPECT_FALSE(std::filesystem::exists(root / "c.part"));
}

TEST_F(PartMakerTest, ExistingFilesAndUnmadeFoldersAreLeftToTheLoad) {
  sandbox.write("drive/a.part", "keep");
  PartMaker maker(system_file_ops(),
                  {part("", "a.part"), part("later", "b.part"), PartMaker::Part{}, part("", "d.part")});
  maker.folder_made("");
  wait_for(root / "d.part");
  // The existing file is neither emptied nor handed out; no folder is made for a part.
  EXPECT_FALSE(maker.take(0));
  EXPECT_EQ(read_file(root / "a.part"), "keep");
  EXPECT_FALSE(maker.take(1));
  EXPECT_FALSE(std::filesystem::exists(root / "later"));
  EXPECT_FALSE(maker.take(2));
  maker.finish();
  EXPECT_EQ(read_file(root / "a.part"), "keep");
  EXPECT_FALSE(std::filesystem::exists(root / "d.part"));
}

}  // namespace
}  // namespace tn::usb
