// The installed programs' disk layer over fixture machines (sysfs, the udev database, mountinfo):
// what it says of disk N, and what the format and our diskpart make of that.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "helper/system_disk_layer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/block_disk_device.hpp"
#include "helper/diskpart_interpreter.hpp"
#include "helper/format_disk.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::helper {
namespace {

namespace fs = std::filesystem;
using drive::DriveError;
using Kind = DriveError::Kind;
using test::DiskFixture;
using test::FixtureDisk;

constexpr std::uint64_t kStickSectors = 62521344;

std::map<std::string, std::string> usb_udev(std::string serial) {
  return {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", std::move(serial)}, {"ID_PART_TABLE_TYPE", "dos"}};
}

class SystemDiskLayerTest : public ::testing::Test {
 protected:
  // Builds three disks that the layer numbers 0, 1 and 2 in the order they are added. Each mount
  // names a partition by major:minor, so 8:17 and 8:18 are sdb1 and sdb2, and 8:33 is sdc1.
  SystemDiskLayerTest() : machine(box.path("root")) {
    // Disk 0: the SATA disk the system runs from.
    machine.add_disk({.name = "sda",
                      .major = 8,
                      .minor = 0,
                      .sectors = 500118192,
                      .bus = FixtureDisk::Bus::ata,
                      .removable = false,
                      .udev = {{"ID_BUS", "ata"}, {"ID_SERIAL_SHORT", "SSD1"}}});
    machine.add_partition("sda", {.number = 1, .sectors = 499000000});
    machine.mount(8, 1, "/", "ext4", "/dev/sda1");
    // Disk 1: a USB stick with two partitions, the second mounted twice.
    sdb_sequence = machine.add_disk(
        {.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .udev = usb_udev("4C530001")});
    machine.add_partition("sdb", {.number = 1, .sectors = 1000000});
    machine.add_partition("sdb", {.number = 2, .sectors = 1000000});
    machine.mount(8, 17, "/media/ann/STICK", "vfat", "/dev/sdb1");
    machine.mount(8, 18, "/media/ann/OTHER", "vfat", "/dev/sdb2");
    machine.mount(8, 18, "/srv/other", "vfat", "/dev/sdb2");
    // Disk 2: a USB stick that holds the user's home.
    machine.add_disk({.name = "sdc", .major = 8, .minor = 32, .sectors = kStickSectors, .udev = usb_udev("HOME1")});
    // The partition covers the whole stick except its first 2048 sectors.
    machine.add_partition("sdc", {.number = 1, .sectors = kStickSectors - 2048});
    machine.mount(8, 33, "/data", "ext4", "/dev/sdc1");
  }

  // The home path lies under /data, where sdc1 is mounted, so disk 2 counts as a system disk. A
  // new layer is built on each call, and it reads the live fixture tree.
  std::unique_ptr<drive::DiskFactsLayer> layer() { return system_disk_layer(machine.root(), "/data/ann"); }

  test::Sandbox box;
  DiskFixture machine;
  // The sequence that add_disk returns for sdb. The tests expect describe_disk to report it, and
  // they pass it plus one to provoke Kind::changed.
  std::uint64_t sdb_sequence = 0;
};

TEST_F(SystemDiskLayerTest, DescribesAUsbStickAsTheListingNumbersIt) {
  auto facts = layer()->describe_disk(1);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->serial, "4C530001");
  // Sectors are 512 bytes, so 62521344 × 512 = 32,010,928,128 bytes.
  EXPECT_EQ(facts->size_bytes, kStickSectors * 512);
  EXPECT_TRUE(facts->usb);
  EXPECT_TRUE(facts->removable);
  EXPECT_FALSE(facts->system_disk);
  EXPECT_EQ(facts->device, machine.root() / "dev" / "sdb");
  EXPECT_EQ(facts->sequence, sdb_sequence);
  // Every mount of every partition, the latest first.
  EXPECT_EQ(facts->mounts, (std::vector<fs::path>{"/srv/other", "/media/ann/OTHER", "/media/ann/STICK"}));
}

TEST_F(SystemDiskLayerTest, FlagsTheDisksOfTheRunningSystem) {
  auto layer = this->layer();
  auto root_disk = layer->describe_disk(0);
  ASSERT_TRUE(root_disk);
  EXPECT_TRUE(root_disk->system_disk);
  EXPECT_FALSE(root_disk->usb);
  // On USB, but it holds the user's home.
  auto home_disk = layer->describe_disk(2);
  ASSERT_TRUE(home_disk);
  EXPECT_TRUE(home_disk->usb);
  EXPECT_TRUE(home_disk->removable);
  EXPECT_TRUE(home_disk->system_disk);
}

// sdd is USB but marked non-removable, so only its mounts can change the flag.
TEST_F(SystemDiskLayerTest, AnyRemovableVolumeMakesAFixedMediaDiskRemovable) {
  machine.add_disk({.name = "sdd",
                    .major = 8,
                    .minor = 48,
                    .sectors = kStickSectors,
                    .removable = false,
                    .udev = usb_udev("FIXED1")});
  machine.add_partition("sdd", {.number = 1, .sectors = 1000000});
  machine.add_partition("sdd", {.number = 2, .sectors = 1000000});
  // The layer is made before the mounts, so each describe_disk below has to read the mount table
  // again.
  auto layer = this->layer();
  EXPECT_FALSE(layer->describe_disk(3)->removable);
  machine.mount(8, 49, "/srv/first", "vfat", "/dev/sdd1");
  EXPECT_FALSE(layer->describe_disk(3)->removable);
  // Not the first volume, but one mounted where removable media go.
  machine.mount(8, 50, "/media/ann/SECOND", "vfat", "/dev/sdd2");
  EXPECT_TRUE(layer->describe_disk(3)->removable);
}

TEST_F(SystemDiskLayerTest, ADiskThatIsNotThereIsGone) {
  auto layer = this->layer();
  EXPECT_EQ(layer->describe_disk(3).error(), DriveError::of(Kind::gone));
  // 4294967295 is the largest 32-bit index; it gives Kind::gone like any other absent disk.
  EXPECT_EQ(layer->describe_disk(4294967295u).error(), DriveError::of(Kind::gone));
  ASSERT_TRUE(layer->describe_disk(2));
  // Unplugged after the layer was made: every question reads the machine again.
  fs::remove(machine.root() / "sys" / "block" / "sdc");
  EXPECT_EQ(layer->describe_disk(2).error(), DriveError::of(Kind::gone));
}

TEST_F(SystemDiskLayerTest, TheFormatRefusesTheHomeDiskBeforeAnythingRuns) {
  auto layer = this->layer();
  bool ran = false;
  FormatWorld world;
  world.disks = layer.get();
  world.script_parent = box.path("run");
  // 34359738368 is 2^35 bytes (32 GiB), which is above the stick's 32,010,928,128 bytes.
  world.fat32_setup_bytes = 34359738368;
  world.run = [&](const fs::path&, std::span<const std::string>) -> std::expected<drive::ProgramRun, std::error_code> {
    ran = true;
    return drive::ProgramRun{};
  };
  const std::uint64_t size = kStickSectors * 512;
  // Disk 2 holds the home directory, so it is refused even though its serial and size match.
  EXPECT_EQ(format_disk(world, 2, "HOME1", size, "X", {}), std::unexpected(DriveError::of(Kind::not_removable)));
  // A matching serial with a sequence one past the recorded one means the disk was replaced, so
  // the result is Kind::changed.
  EXPECT_EQ(format_disk(world, 1, "4C530001", size, "X", sdb_sequence + 1),
            std::unexpected(DriveError::of(Kind::changed)));
  // A wrong serial on the home disk still gives not_removable, so the system-disk refusal wins
  // over the serial check.
  EXPECT_EQ(format_disk(world, 2, "CHANGED", size, "X", {}), std::unexpected(DriveError::of(Kind::not_removable)));
  EXPECT_EQ(format_disk(world, 0, "SSD1", 500118192ull * 512, "X", {}),
            std::unexpected(DriveError::of(Kind::not_removable)));
  // The serial differs only in case and is still rejected, so the comparison is case-sensitive.
  EXPECT_EQ(format_disk(world, 1, "4c530001", size, "X", {}), std::unexpected(DriveError::of(Kind::changed)));
  // No disk 7 exists, which gives Kind::gone.
  EXPECT_EQ(format_disk(world, 7, "4C530001", size, "X", {}), std::unexpected(DriveError::of(Kind::gone)));
  // run was never called, so every refusal above came before any program started.
  EXPECT_FALSE(ran);
}

TEST_F(SystemDiskLayerTest, OurDiskpartUnmountsEveryMountOfTheChosenDiskBeforeItCleans) {
  auto layer = this->layer();
  std::vector<std::vector<std::string>> calls;
  DiskpartWorld world;
  world.disks = layer.get();
  world.open_device = open_block_disk_device;
  // Records each program's argument words and reports success, so every step in the script goes
  // ahead without running anything.
  world.run = [&](const fs::path&, std::span<const std::string> words,
                  std::string_view) -> std::expected<drive::ProgramRun, std::error_code> {
    calls.emplace_back(words.begin(), words.end());
    return drive::ProgramRun{};
  };
  std::string out;
  // The fixture has no device node, so the clean stops at opening it, after the unmounts.
  EXPECT_EQ(
      run_diskpart_script({1, std::nullopt, "X"}, {"", "4C530001", kStickSectors * 512, sdb_sequence}, world, out), 1);
  const std::string node = (machine.root() / "dev" / "sdb").string();
  // blockdev --setrw comes first. The unmounts follow in the order of facts->mounts, latest mount
  // first, so /srv/other is unmounted before /media/ann/OTHER even though both are sdb2.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/usr/sbin/blockdev", "--setrw", node},
                                                          {"/usr/bin/umount", "/srv/other"},
                                                          {"/usr/bin/umount", "/media/ann/OTHER"},
                                                          {"/usr/bin/umount", "/media/ann/STICK"}}));
  EXPECT_NE(out.find("The disk could not be opened"), std::string::npos) << out;

  // The home disk: nothing runs at all.
  calls.clear();
  out.clear();
  // Output 1 with no calls recorded: the system-disk refusal happens before blockdev or any
  // umount.
  EXPECT_EQ(run_diskpart_script({2, std::nullopt, "X"}, {"", "HOME1", kStickSectors * 512, 3}, world, out), 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(out.find("The disk holds the running system."), std::string::npos) << out;
}

// HOME is pointed at a bogus path, so a result equal to it would show the environment had been
// read.
TEST(InvokingUserHome, ComesFromThePasswordDatabaseNotTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("HOME", "/nowhere", 1);
  const fs::path own = invoking_user_home(std::nullopt);
  // Passing the real uid gives the same path as passing nullopt, so nullopt stands for the current
  // user.
  EXPECT_EQ(invoking_user_home(static_cast<std::uint32_t>(::getuid())), own);
  EXPECT_NE(own, fs::path("/nowhere"));
  EXPECT_FALSE(own.empty());
  // A uid that has no password-database entry yields an empty path.
  EXPECT_EQ(invoking_user_home(4000000000u), fs::path());
  if (saved != nullptr) ::setenv("HOME", before.c_str(), 1);
}

}  // namespace
}  // namespace tn::helper
