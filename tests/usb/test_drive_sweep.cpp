// The drive sweep over real folders, with failures made through the file-operations seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/usb/drive_sweep.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::usb {
namespace {

namespace fs = std::filesystem;
using drive::SweepCounts;

// The real operations, except that the listed paths fail.
class FailingFiles final : public SweepFiles {
 public:
  std::expected<std::vector<SweepEntry>, std::error_code> list(const fs::path& dir) override {
    if (unlistable.contains(dir)) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return real_sweep_files().list(dir);
  }
  std::error_code remove_file(const fs::path& path) override {
    if (in_use.contains(path)) return std::make_error_code(std::errc::device_or_resource_busy);
    return real_sweep_files().remove_file(path);
  }
  std::error_code remove_tree(const fs::path& path) override {
    if (in_use.contains(path)) return std::make_error_code(std::errc::device_or_resource_busy);
    return real_sweep_files().remove_tree(path);
  }

  std::set<fs::path> unlistable;
  std::set<fs::path> in_use;
};

class Sweep : public ::testing::Test {
 protected:
  fs::path drive() const { return box.path("drive"); }
  void file(const std::string& relative) { box.write("drive/" + relative, "x"); }
  void folder(const std::string& relative) { fs::create_directories(drive() / relative); }
  bool exists(const std::string& relative) const {
    std::error_code ec;
    return fs::symlink_status(drive() / relative, ec).type() != fs::file_type::not_found;
  }
  // Every entry below the drive root, as "a/b" texts, sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(drive()); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().lexically_relative(drive()).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test::Sandbox box;
};

TEST_F(Sweep, HiddenFilesGoInEveryFolderWhateverTheirCase) {
  for (auto name : {"Thumbs.db", "deep/er/THUMBS.DB", "deep/thumbs.Db", "DESKTOP.INI", ".ds_store", "._design.pes",
                    "deep/._", "Thumbs.db.bak", "x._y", "deep/design.pes", ".Trashes"}) {
    file(name);
  }
  auto counts = sweep_drive_root(drive());
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{7, 0}));
  EXPECT_EQ(left(),
            (std::vector<std::string>{".Trashes", "Thumbs.db.bak", "deep", "deep/design.pes", "deep/er", "x._y"}));
}

TEST_F(Sweep, FoldersGoWholeAndSystemVolumeInformationIsEmptied) {
  file("a/b/c/__MACOSX/one");
  file("a/b/c/__MACOSX/two/three");
  file(".fseventsd/log");
  file("System Volume Information/IndexerVolumeGuid");
  file("System Volume Information/sub/WPSettings.dat");
  file("Thumbs.db/inside.pes");  // a folder of that name is walked, not removed
  auto counts = sweep_drive_root(drive());
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{4, 0}));
  EXPECT_EQ(left(), (std::vector<std::string>{"System Volume Information", "Thumbs.db", "Thumbs.db/inside.pes", "a",
                                              "a/b", "a/b/c"}));
}

TEST_F(Sweep, OnlyDesignsAndCompanionsStayWhenAsked) {
  for (auto name : {"rose.PES", "rose.inf", "rose.bmp", "notes.pdf", "README", "a.", ".hidden", "sub/x.dst",
                    "sub/photo.jpg", "sub/deeper/y.exp", "sub/deeper/z.txt"}) {
    file(name);
  }
  auto counts = sweep_drive(drive(), true);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{6, 0}));
  EXPECT_EQ(left(), (std::vector<std::string>{"rose.PES", "rose.bmp", "rose.inf", "sub", "sub/deeper",
                                              "sub/deeper/y.exp", "sub/x.dst"}));
}

TEST_F(Sweep, AnEmptyDriveStaysAsItIs) {
  folder("");
  EXPECT_EQ(sweep_drive(drive(), true), (SweepCounts{0, 0}));
}

TEST_F(Sweep, AGoneRootIsTheOnlyError) {
  SweepCounts counts{2, 3};
  auto swept = sweep_dir(drive(), drive(), false, counts);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(counts, (SweepCounts{2, 3}));
}

TEST_F(Sweep, FailuresAreCountedAndTheWalkGoesOn) {
  file("locked/Thumbs.db");
  file("busy/Thumbs.db");
  file("busy/.DS_Store");
  file("System Volume Information/a");
  file("__MACOSX/x");
  file("later/desktop.ini");
  FailingFiles files;
  files.unlistable = {drive() / "locked", drive() / "System Volume Information"};
  files.in_use = {drive() / "busy" / "Thumbs.db", drive() / "__MACOSX"};
  auto counts = sweep_drive(drive(), false, files);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{2, 4}));
  EXPECT_TRUE(exists("busy/Thumbs.db"));
  EXPECT_FALSE(exists("busy/.DS_Store"));
  EXPECT_FALSE(exists("later/desktop.ini"));
}

TEST_F(Sweep, LinksAreNeverFollowed) {
  // What the links point to lies outside the drive and must survive.
  box.write("outside/Thumbs.db", "x");
  box.write("outside/keep.pes", "x");
  file("System Volume Information/real");
  folder("sub");
  fs::create_directory_symlink(box.path("outside"), drive() / "System Volume Information" / "link");
  fs::create_directory_symlink(box.path("outside"), drive() / "sub" / "walked");  // no rule: stays
  fs::create_directory_symlink(box.path("outside"), drive() / "__MACOSX");        // a link: file rules only
  fs::create_directory_symlink(box.path("outside"), drive() / "Thumbs.db");       // removed as a file
  auto counts = sweep_drive(drive(), false);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{3, 0}));
  EXPECT_EQ(left(), (std::vector<std::string>{"System Volume Information", "__MACOSX", "sub", "sub/walked"}));
  EXPECT_TRUE(fs::exists(box.path("outside/Thumbs.db")));
  EXPECT_TRUE(fs::exists(box.path("outside/keep.pes")));
}

}  // namespace
}  // namespace tn::usb
