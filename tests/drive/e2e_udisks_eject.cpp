// Mount and eject through our udisks2 client against a stand-in udisks2 service on a private bus:
// the busy unmount schedule, no power-off unless every file system is unmounted, a mount made
// for the user who asks, and another user's mount left alone.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/drive/linux/linux_drives.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_udisks.hpp"

namespace tn::drive {
namespace {

using test::kUdisksBusy;
using test::kUdisksNotAuthorized;

using test::RecordingSleeper;

class UdisksEject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (udisks.address().empty()) GTEST_SKIP() << "no private message bus";
    machine.add_disk({.name = "sdb",
                      .major = 8,
                      .minor = 16,
                      .sectors = 62521344,
                      .udev = {{"ID_BUS", "usb"}, {"ID_PART_TABLE_TYPE", "dos"}}});
    // The first partition is sdb1 (8:17), set up as a FAT32 volume and mounted at the sandbox's
    // "volume" folder.
    machine.add_partition(
        "sdb", {.number = 1, .sectors = 62519296, .udev = {{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT32"}}});
    machine.mount(8, 17, box.path("volume").string(), "vfat", "/dev/sdb1");
  }

  std::expected<void, DriveError> eject() {
    LinuxDrivesOptions options;
    options.root = machine.root();
    options.volumes = linux_disks::make_udisks_volume_control(udisks.address());
    options.sleeper = &sleeper;
    options.fat32_setup_bytes = 34359738368;
    LinuxDrives drives(options);
    // A listing failure is turned into an io error, so a test sees it as a failed eject.
    if (!drives.list_drives()) return std::unexpected(DriveError::of(DriveError::Kind::io));
    return drives.eject_drive("disk:1");
  }

  test::Sandbox box;
  test::DiskFixture machine{box.path("root")};
  test::StandInUdisks udisks{{"sdb1"}, "sdb"};
  RecordingSleeper sleeper;
};

TEST_F(UdisksEject, BusyFourTimesThenUnmountedAndPoweredOff) {
  udisks.script_unmount("sdb1", {kUdisksBusy, kUdisksBusy, kUdisksBusy, kUdisksBusy});
  ASSERT_TRUE(eject());
  // Four busy answers give four waits and a fifth Unmount call that succeeds, and only then
  // PowerOff.
  EXPECT_EQ(sleeper.sleeps().size(), 4u);
  std::vector<std::string> expected(5, "Unmount sdb1");
  expected.push_back("PowerOff");
  EXPECT_EQ(udisks.calls(), expected);
  EXPECT_FALSE(udisks.mounted("sdb1"));
}

TEST_F(UdisksEject, BusyTenTimesIsBusyAndStaysMounted) {
  udisks.script_unmount("sdb1", std::deque<std::string>(10, kUdisksBusy));
  auto result = eject();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  // After ten busy answers the drive stays mounted, with ten waits of kUnmountRetryDelay each. The
  // eject reports busy and never asks for PowerOff.
  EXPECT_EQ(sleeper.sleeps(), std::vector<runtime::Clock::duration>(10, kUnmountRetryDelay));
  EXPECT_EQ(udisks.calls(), std::vector<std::string>(10, "Unmount sdb1"));
  EXPECT_TRUE(udisks.mounted("sdb1"));
}

TEST_F(UdisksEject, ARefusedUnmountAsksForNoPowerOff) {
  udisks.script_unmount("sdb1", {kUdisksNotAuthorized});
  auto result = eject();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  // A not-authorized answer is not retried: there is one call, no wait, and a busy result.
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(udisks.calls(), std::vector<std::string>{"Unmount sdb1"});
}

TEST_F(UdisksEject, ARefusedPowerOffIsBusy) {
  udisks.script_power_off(kUdisksBusy);
  auto result = eject();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  // The unmount succeeds, but a busy answer to PowerOff still fails the eject as busy.
  EXPECT_EQ(udisks.calls(), (std::vector<std::string>{"Unmount sdb1", "PowerOff"}));
}

TEST_F(UdisksEject, AnotherUsersMountIsNotUnmountedAndTheDriveStaysOn) {
  // Mounted by someone else (root, as our diskpart once did): udisks2 wants an administrator.
  test::StandInVolume theirs;
  // Any uid other than this process's stands for another user.
  theirs.mounted_by = static_cast<std::uint32_t>(::getuid()) + 4242;
  udisks.set_volume("sdb1", theirs);
  auto result = eject();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  EXPECT_EQ(udisks.calls(), std::vector<std::string>{"Unmount sdb1"});
  // Only one Unmount is tried, no PowerOff is sent, and the volume keeps its owner.
  EXPECT_EQ(udisks.mounted_by("sdb1"), theirs.mounted_by);
}

TEST_F(UdisksEject, MountsTheNewVolumeForTheUserOnceTheServiceKnowsIt) {
  auto volumes = linux_disks::make_udisks_volume_control(udisks.address());
  test::StandInVolume fresh;
  fresh.label = "NEW";
  fresh.mount_folder = box.path("media/ann/NEW");
  // The service reports this volume as unknown for the first two mount requests.
  fresh.unknown_for = 2;
  udisks.set_volume("sdb1", fresh);
  using linux_disks::VolumeAnswer;
  // Not known yet, then known with another label (what was there before the format).
  EXPECT_EQ(volumes->mount("sdb1", "NEW").answer, VolumeAnswer::absent);
  EXPECT_EQ(volumes->mount("sdb1", "NEW").answer, VolumeAnswer::absent);
  // A label other than the one asked for is also answered absent. None of these three reached the
  // service as a Mount call.
  EXPECT_EQ(volumes->mount("sdb1", "OLD").answer, VolumeAnswer::absent);
  EXPECT_TRUE(udisks.calls().empty());
  auto mounted = volumes->mount("sdb1", "NEW");
  EXPECT_EQ(mounted.answer, VolumeAnswer::done);
  EXPECT_EQ(mounted.folder, box.path("media/ann/NEW"));
  EXPECT_TRUE(std::filesystem::is_directory(box.path("media/ann/NEW")));
  // The mount is made for the user running the test.
  EXPECT_EQ(udisks.mounted_by("sdb1"), static_cast<std::uint32_t>(::getuid()));
  // Mounted already (the desktop may do it first): the folder it has.
  auto again = volumes->mount("sdb1", "NEW");
  EXPECT_EQ(again.answer, VolumeAnswer::done);
  EXPECT_EQ(again.folder, box.path("media/ann/NEW"));
  // The second mount request is also sent to the service, and it answers done with the same
  // folder.
  EXPECT_EQ(udisks.calls(), (std::vector<std::string>{"Mount sdb1", "Mount sdb1"}));
  // A device the service has no object for.
  EXPECT_EQ(volumes->mount("sdz1", "NEW").answer, VolumeAnswer::absent);
  // And the user's own mount comes off again.
  EXPECT_EQ(volumes->unmount("sdb1"), VolumeAnswer::done);
  EXPECT_FALSE(udisks.mounted("sdb1"));
}

TEST(UdisksPaths, UnsafeCharactersAreEscaped) {
  EXPECT_EQ(linux_disks::udisks_block_object_path("sdb1"), "/org/freedesktop/UDisks2/block_devices/sdb1");
  EXPECT_EQ(linux_disks::udisks_block_object_path("nvme0n1p1"), "/org/freedesktop/UDisks2/block_devices/nvme0n1p1");
  // Letters and digits pass through unchanged. The '-' in "dm-0" is written as "_2d", an
  // underscore followed by its hex code.
  EXPECT_EQ(linux_disks::udisks_block_object_path("dm-0"), "/org/freedesktop/UDisks2/block_devices/dm_2d0");
}

TEST(UdisksNoBus, AnUnreachableServiceRefuses) {
  auto volumes = linux_disks::make_udisks_volume_control("unix:path=/nonexistent/bus");
  // With no reachable bus, each of the three requests answers refused.
  EXPECT_EQ(volumes->unmount("sdb1"), linux_disks::VolumeAnswer::refused);
  EXPECT_EQ(volumes->power_off("sdb"), linux_disks::VolumeAnswer::refused);
  EXPECT_EQ(volumes->mount("sdb1", "X").answer, linux_disks::VolumeAnswer::refused);
}

}  // namespace
}  // namespace tn::drive
