// The disks that hold the running system, followed through partitions, device-mapper, md
// members, loop devices' backing files, the home folder and swap.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "core/drive/linux/system_disks.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

using test::DiskFixture;
using test::FixtureDisk;

class SystemDisks : public ::testing::Test {
 protected:
  SystemDisks() : machine(box.path("root")) {
    for (auto [name, minor] : {std::pair{"sda", 0u}, {"sdb", 16u}, {"sdc", 32u}, {"sdd", 48u}, {"sde", 64u}}) {
      machine.add_disk({.name = name, .major = 8, .minor = minor, .sectors = 1000000});
      machine.add_partition(name, {.number = 1, .sectors = 400000});
      machine.add_partition(name, {.number = 2, .sectors = 400000});
    }
  }

  std::vector<std::string> names(const std::filesystem::path& home = {}) {
    return linux_disks::system_disk_names(machine.root(), home);
  }

  test::Sandbox box;
  DiskFixture machine;
};

TEST_F(SystemDisks, RootAndBootPartitions) {
  machine.mount(8, 2, "/", "ext4", "/dev/sda2");
  machine.mount(8, 17, "/boot/efi", "vfat", "/dev/sdb1");
  EXPECT_EQ(names(), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(system_disks(machine.root(), {}), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(SystemDisks, TheLongestMountPointHoldsThePath) {
  machine.mount(8, 2, "/", "ext4", "/dev/sda2");
  machine.mount(8, 33, "/home/ann", "ext4", "/dev/sdc1");
  machine.mount(8, 49, "/homeless", "ext4", "/dev/sdd1");  // not a leading part of /home/ann
  EXPECT_EQ(names("/home/ann/"), (std::vector<std::string>{"sda", "sdc"}));
  EXPECT_EQ(names("/home/bob"), (std::vector<std::string>{"sda"}));
}

TEST_F(SystemDisks, ThroughDeviceMapperAndMd) {
  // / on LVM over an md mirror of sdb1 and sdc1; /var on a dm-crypt volume on sdd2.
  machine.add_stacked("md0", 9, 0, {"sdb1", "sdc1"});
  machine.add_stacked("dm-0", 253, 0, {"md0"}, "vg-root");
  machine.add_stacked("dm-1", 253, 1, {"sdd2"}, "cryptvar");
  machine.mount(253, 0, "/", "ext4", "/dev/mapper/vg-root");
  machine.mount(253, 1, "/var", "ext4", "/dev/mapper/cryptvar");
  EXPECT_EQ(names(), (std::vector<std::string>{"sdb", "sdc", "sdd"}));
}

TEST_F(SystemDisks, ThroughALoopDevicesBackingFile) {
  machine.mount(8, 2, "/", "ext4", "/dev/sda2");
  machine.mount(8, 65, "/media/images", "ext4", "/dev/sde1");
  machine.add_loop("loop3", 7, 3, "/media/images/usr.img (deleted)");
  machine.mount(7, 3, "/usr", "squashfs", "/dev/loop3");
  EXPECT_EQ(names(), (std::vector<std::string>{"sda", "sde"}));
}

TEST_F(SystemDisks, SwapPartitionsAndFiles) {
  machine.mount(8, 2, "/", "ext4", "/dev/sda2");
  machine.mount(8, 49, "/data", "ext4", "/dev/sdd1");
  machine.add_swap("/dev/sdb2");
  machine.add_swap("/data/swap file", "file");
  machine.add_disk(
      {.name = "zram0", .major = 252, .minor = 0, .sectors = 1000, .bus = FixtureDisk::Bus::virtual_device});
  machine.add_swap("/dev/zram0");
  EXPECT_EQ(names(), (std::vector<std::string>{"sda", "sdb", "sdd"}));
}

TEST_F(SystemDisks, ByTheSourceWhenTheDeviceNumberIsTheFileSystemsOwn) {
  machine.mount(0, 31, "/", "btrfs", "/dev/sdc2");
  EXPECT_EQ(names(), (std::vector<std::string>{"sdc"}));
}

// A live system booted from a stick: / is an overlay over a squashfs on loop0, whose file lies
// on a file system mounted from the stick. Debian's live-boot keeps that medium at
// /run/live/medium; the same layers elsewhere are followed just as well.
struct LiveCase {
  const char* what;
  const char* medium;  // where the stick's file system is mounted
  const char* squashfs_file;

  friend void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.what; }
};

class LiveSystem : public SystemDisks, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveSystem, TheStickItRunsFromIsASystemDisk) {
  const LiveCase& c = GetParam();
  // sdb: the stick; sdc: another stick, mounted for the user; sda: an internal disk not in use.
  machine.mount(8, 17, c.medium, "iso9660", "/dev/sdb1");
  machine.add_loop("loop0", 7, 0, c.squashfs_file);
  machine.mount(7, 0, "/run/live/rootfs/filesystem.squashfs", "squashfs", "/dev/loop0");
  machine.mount(0, 27, "/run/live/overlay", "tmpfs", "tmpfs");
  machine.mount(0, 28, "/", "overlay", "overlay", "/",
                "rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/rw,"
                "workdir=/run/live/overlay/work");
  machine.mount(8, 33, "/media/user/OTHER", "vfat", "/dev/sdc1");
  EXPECT_EQ(names("/home/user"), std::vector<std::string>{"sdb"});
  EXPECT_EQ(system_disks(machine.root(), "/home/user"), std::vector<std::uint32_t>{1});
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LiveSystem,
    ::testing::Values(LiveCase{"live_boot", "/run/live/medium", "/run/live/medium/live/filesystem.squashfs"},
                      LiveCase{"medium_elsewhere", "/mnt/boot stick", "/mnt/boot stick/live/filesystem.squashfs"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SystemDisks, AnOverlayWhoseLayersLeadBackToItselfEnds) {
  machine.mount(0, 28, "/", "overlay", "overlay", "/", "rw,lowerdir=/gone:/,upperdir=/x/rw,workdir=/x/work");
  EXPECT_TRUE(names().empty());
  // Its upper layer on a disk of its own.
  machine.mount(8, 49, "/x", "ext4", "/dev/sdd1");
  EXPECT_EQ(names(), std::vector<std::string>{"sdd"});
}

TEST_F(SystemDisks, NothingWithoutMounts) { EXPECT_TRUE(names("/home/ann").empty()); }

}  // namespace
}  // namespace tn::drive
