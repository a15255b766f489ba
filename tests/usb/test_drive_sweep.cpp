// The drive sweep over real folders, with failures made through the file-operations seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/usb/drive_sweep.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::usb {
namespace {

namespace fs = std::filesystem;
using drive::SweepCounts;

// The real operations, except that the listed paths fail or lie on another file system.
class FailingFiles final : public SweepFiles {
 public:
  // Opening the drive root goes straight to the real operations, so no scripted failure can touch
  // the root itself.
  std::expected<SweepFolder, std::error_code> open_root(const fs::path& root) override {
    return real_sweep_files().open_root(root);
  }
  std::expected<SweepFolder, std::error_code> open_folder(const SweepFolder& parent, const std::string& name) override {
    // When the real open succeeds and the folder's full path is listed in `elsewhere`, its device
    // number is raised by one so that it differs from its parent's. The
    // FoldersOnAnotherFileSystemAreNotEntered test expects the sweep to treat such a folder as
    // lying on another file system.
    auto folder = real_sweep_files().open_folder(parent, name);
    if (folder && elsewhere.contains(folder->path)) ++folder->device;
    return folder;
  }
  void close(const SweepFolder& folder) override { real_sweep_files().close(folder); }
  std::expected<std::vector<SweepEntry>, std::error_code> list(const SweepFolder& folder) override {
    // Listing a folder named in `unlistable` fails with permission_denied before the disk is read,
    // so everything under that folder stays.
    if (unlistable.contains(folder.path)) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return real_sweep_files().list(folder);
  }
  std::error_code remove_file(const SweepFolder& parent, const std::string& name) override {
    // The busy check matches the full path, parent folder plus name. A listed entry is reported
    // busy and left on disk, whether it is a file here or a folder in remove_folder.
    if (in_use.contains(parent.path / name)) return std::make_error_code(std::errc::device_or_resource_busy);
    return real_sweep_files().remove_file(parent, name);
  }
  std::error_code remove_folder(const SweepFolder& parent, const std::string& name) override {
    if (in_use.contains(parent.path / name)) return std::make_error_code(std::errc::device_or_resource_busy);
    return real_sweep_files().remove_folder(parent, name);
  }

  // All three sets hold full paths under drive(), so tests fill them with drive() / "...".
  std::set<fs::path> unlistable;
  std::set<fs::path> in_use;
  std::set<fs::path> elsewhere;  // reported on another device
};

class Sweep : public ::testing::Test {
 protected:
  fs::path drive() const { return box.path("drive"); }
  void file(const std::string& relative) { box.write("drive/" + relative, "x"); }
  void folder(const std::string& relative) { fs::create_directories(drive() / relative); }
  bool exists(const std::string& relative) const {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // missing. The error_code overload returns not_found instead of throwing when nothing is
    // there.
    return fs::symlink_status(drive() / relative, ec).type() != fs::file_type::not_found;
  }
  // Every entry below the drive root, as "a/b" texts, sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    // The default options of recursive_directory_iterator do not follow directory links, so a link
    // is listed but never entered.
    for (auto it = fs::recursive_directory_iterator(drive()); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().lexically_relative(drive()).generic_string());
    }
    // The entries are sorted so that the comparisons do not depend on the order in which the
    // directory is read.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::Sandbox box;
};

TEST_F(Sweep, HiddenFilesGoInEveryFolderWhateverTheirCase) {
  // Seven of the eleven names go, in any letter case and at any depth: the three Thumbs.db files,
  // DESKTOP.INI, .ds_store, ._design.pes and deep/._. Thumbs.db.bak, x._y, deep/design.pes and the
  // plain file .Trashes stay. The emptied folders deep and deep/er remain.
  for (auto name : {"Thumbs.db", "deep/er/THUMBS.DB", "deep/thumbs.Db", "DESKTOP.INI", ".ds_store", "._design.pes",
                    "deep/._", "Thumbs.db.bak", "x._y", "deep/design.pes", ".Trashes"}) {
    file(name);
  }
  auto counts = sweep_drive_root(drive());
  ASSERT_TRUE(counts);
  // The first count is entries removed and the second is failures, as the failure test's {2, 4}
  // shows.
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
  // The count is 4: __MACOSX and .fseventsd each go whole as one removal, and System Volume
  // Information loses its two entries, the file and the folder sub, but stays itself.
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
  // With the flag set, six entries go: notes.pdf, README, a., .hidden, sub/photo.jpg and
  // sub/deeper/z.txt. The designs stay in any letter case, and rose.inf and rose.bmp stay beside
  // rose.PES. Folders are kept even when the sweep empties them.
  auto counts = sweep_drive(drive(), true);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (SweepCounts{6, 0}));
  EXPECT_EQ(left(), (std::vector<std::string>{"rose.PES", "rose.bmp", "rose.inf", "sub", "sub/deeper",
                                              "sub/deeper/y.exp", "sub/x.dst"}));
}

TEST_F(Sweep, AnEmptyDriveStaysAsItIs) {
  // folder("") creates only the drive root. The expected result is compared directly with the
  // counts.
  folder("");
  EXPECT_EQ(sweep_drive(drive(), true), (SweepCounts{0, 0}));
}

TEST_F(Sweep, AGoneRootIsTheOnlyError) {
  SweepCounts counts{2, 3};
  // The counts passed in start at {2, 3}. They come back unchanged, which shows sweep_dir adds to
  // the caller's counts and does not reset them.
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
  // There are four failures: two folders that cannot be listed, the busy file busy/Thumbs.db and
  // the busy folder __MACOSX. busy/.DS_Store and later/desktop.ini are still removed, which gives
  // {2, 4}.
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
  // The link inside System Volume Information is removed as part of emptying that folder.
  // Thumbs.db is also removed, and with System Volume Information/real that makes 3. The link
  // named __MACOSX is not removed as a folder. The files outside surviving shows that no link was
  // entered.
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

// What lies on another file system inside the drive: a folder walked, removed by name, emptied by
// name, and one inside a folder removed by name. None is entered, whatever the flag.
void fill_mount_case(const std::function<void(const std::string&)>& file) {
  // The cases are: mounted is a folder that is walked, __MACOSX is removed by name, System Volume
  // Information is emptied by name, and .Trashes/inner sits inside a folder that is removed by
  // name.
  for (auto name : {"mounted/Thumbs.db", "mounted/notes.pdf", "__MACOSX/keep.pes", "System Volume Information/a",
                    ".Trashes/inner/b.txt", ".Trashes/c", "sub/Thumbs.db", "notes.txt"}) {
    file(name);
  }
}

// These are the four folders the next two tests place on another file system.
const std::vector<std::string> kMountPoints{"mounted", "__MACOSX", "System Volume Information", ".Trashes/inner"};

TEST_F(Sweep, FoldersOnAnotherFileSystemAreNotEntered) {
  for (const bool remove_non_designs : {false, true}) {
    SCOPED_TRACE(remove_non_designs);
    fill_mount_case([&](const std::string& name) { file(name); });
    FailingFiles files;
    for (const auto& folder : kMountPoints) files.elsewhere.insert(drive() / folder);
    auto counts = sweep_drive(drive(), remove_non_designs, files);
    ASSERT_TRUE(counts);
    // .Trashes cannot go whole: what lies on the other file system stays, and so does .Trashes.
    EXPECT_EQ(*counts, (SweepCounts{remove_non_designs ? 2u : 1u, 1}));
    for (auto kept : {"mounted/Thumbs.db", "mounted/notes.pdf", "__MACOSX/keep.pes", "System Volume Information/a",
                      ".Trashes/inner/b.txt"}) {
      EXPECT_TRUE(exists(kept)) << kept;
    }
    EXPECT_FALSE(exists(".Trashes/c"));
    EXPECT_FALSE(exists("sub/Thumbs.db"));
    EXPECT_EQ(exists("notes.txt"), !remove_non_designs);
    // The whole drive is removed between rounds so that the second round starts again from
    // fill_mount_case.
    fs::remove_all(drive());
  }
}

TEST_F(Sweep, MountedFoldersStayAsTheyAre) {
  // Real mounts: folders bound from outside the drive (the same file system) and a file system
  // of their own.
  for (const bool remove_non_designs : {false, true}) {
    SCOPED_TRACE(remove_non_designs);
    fill_mount_case([&](const std::string& name) { file(name); });
    std::vector<test::TestMount> mounts;
    for (const auto& folder : kMountPoints) {
      const fs::path outside = box.path("outside") / folder;
      fs::create_directories(outside);
      // The mount point's contents move outside first, so a bind mount of that outside folder
      // shows the same files again through the mount.
      for (const auto& entry : fs::directory_iterator(drive() / folder)) {
        fs::rename(entry.path(), outside / entry.path().filename());
      }
      // mounted gets a memory file system, which starts empty, so its two files are written again
      // after mounting.
      auto mount = folder == "mounted" ? test::TestMount::memory(drive() / folder)
                                       : test::TestMount::bind(outside, drive() / folder);
      if (!mount) GTEST_SKIP() << "this test program may not mount";
      mounts.push_back(std::move(*mount));
    }
    box.write("drive/mounted/Thumbs.db", "x");
    box.write("drive/mounted/notes.pdf", "x");
    auto counts = sweep_drive(drive(), remove_non_designs);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (SweepCounts{remove_non_designs ? 2u : 1u, 1}));
    for (auto kept : {"mounted/Thumbs.db", "mounted/notes.pdf", "__MACOSX/keep.pes", "System Volume Information/a",
                      ".Trashes/inner/b.txt"}) {
      EXPECT_TRUE(exists(kept)) << kept;
    }
    EXPECT_FALSE(exists(".Trashes/c"));
    EXPECT_FALSE(exists("sub/Thumbs.db"));
    // The mounts are released before the drive and the outside folders are removed.
    mounts.clear();
    fs::remove_all(drive());
    fs::remove_all(box.path("outside"));
  }
}

}  // namespace
}  // namespace tn::usb
