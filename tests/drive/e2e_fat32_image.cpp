// A real FAT32 stick image, partitioned by sfdisk and formatted by mkfs.fat, stands as the disk
// node of a fixture machine without udev records: the table and the file system come from
// libblkid.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/drive/linux/blkid_probe.hpp"
#include "core/drive/linux/linux_drives.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

namespace fs = std::filesystem;
using test::DiskFixture;

constexpr std::uint64_t kSectors = 131072;  // 64 MiB
constexpr std::uint64_t kStart = 2048;

// std::system returns 0 when the shell command succeeds. All output is discarded, so a failure
// shows only as a false result.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Single quotes keep a sandbox path with spaces together as one shell word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class Fat32Image : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each tool this fixture runs must be on the path, or the test is skipped rather than failed.
    if (!run("command -v sfdisk && command -v mkfs.fat && command -v blkid")) {
      GTEST_SKIP() << "sfdisk, mkfs.fat or blkid missing";
    }
    fs::create_directories(image.parent_path());
    // The image is a 64 MiB file of 512-byte sectors.
    ASSERT_TRUE(run(fmt::format("truncate -s {} {}", kSectors * 512, quoted(image))));
    // One DOS (MBR) partition, starting at sector 2048 with type c, which sfdisk extends to the
    // end of the image.
    ASSERT_TRUE(run(fmt::format("printf 'label: dos\\nstart={}, type=c\\n' | sfdisk -q {}", kStart, quoted(image))));
    // mkfs.fat takes its size in 1024-byte blocks, which is half the partition's sector count:
    // (131072 - 2048) / 2 = 64512 blocks, written at byte offset 2048 * 512 = 1048576.
    ASSERT_TRUE(run(fmt::format("mkfs.fat -F 32 -s 1 --offset {} -n 'MY STICK' {} {}", kStart, quoted(image),
                                (kSectors - kStart) / 2)));
    // What the system's own prober reads is what we read.
    ASSERT_TRUE(run(fmt::format("blkid -p -O {} {} | grep -q 'VERSION=\"FAT32\"'", kStart * 512, quoted(image))));
    ASSERT_TRUE(run(fmt::format("blkid -p {} | grep -q 'PTTYPE=\"dos\"'", quoted(image))));
    // The image file sits at root/dev/sdb, so the fixture's disk node for sdb (8:16) is this
    // image. The sector count matches the image's size.
    machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kSectors});
  }

  LinuxDrives drives() {
    LinuxDrivesOptions options;
    options.root = machine.root();
    options.fat32_setup_bytes = 34359738368;
    return LinuxDrives(options);
  }

  test::Sandbox box;
  DiskFixture machine{box.path("root")};
  fs::path image = box.path("root/dev/sdb");
};

TEST_F(Fat32Image, ProbesTheTableAndTheFileSystem) {
  auto table = linux_disks::probe_partition_table(image);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->type, "dos");
  ASSERT_EQ(table->partitions.size(), 1u);
  EXPECT_EQ(table->partitions[0].number, 1u);
  EXPECT_EQ(table->partitions[0].start_bytes, kStart * 512);
  // (131072 - 2048) * 512 = 66060288 bytes, the rest of the image after the partition's start.
  EXPECT_EQ(table->partitions[0].size_bytes, (kSectors - kStart) * 512);
  auto volume = linux_disks::probe_file_system(image, kStart * 512, (kSectors - kStart) * 512);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->type, "vfat");
  EXPECT_EQ(volume->version, "FAT32");
  EXPECT_EQ(volume->label, "MY STICK");
  // A path with nothing at it gives an empty result, not an exception.
  EXPECT_FALSE(linux_disks::probe_file_system(box.path("nothing")));
}

TEST_F(Fat32Image, AMountedImageIsReady) {
  machine.add_partition("sdb", {.number = 1, .start = kStart, .sectors = kSectors - kStart});
  // Device 8:17 is the first partition of the sdb disk at 8:16.
  machine.mount(8, 17, "/media/ann/MY STICK", "vfat", "/dev/sdb1");
  auto list = drives().list_drives();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const DriveInfo& d = (*list)[0];
  EXPECT_EQ(d.file_system, "FAT32");
  EXPECT_EQ(d.label, "MY STICK");
  EXPECT_TRUE(d.single_mbr_partition);
  EXPECT_EQ(d.verdict, DriveVerdict::ready);
}

TEST_F(Fat32Image, PartitionsFromTheTableWhenSysfsHasNone) {
  // No partition is added to the fixture, so the single MBR partition can only come from the table
  // read out of the image itself.
  auto list = drives().list_drives();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].single_mbr_partition);
  EXPECT_EQ((*list)[0].file_system, "");  // not mounted
  // Without a mount the file system is left empty, and the drive is judged to need formatting.
  EXPECT_EQ((*list)[0].verdict, DriveVerdict::needs_format);
}

}  // namespace
}  // namespace tn::drive
