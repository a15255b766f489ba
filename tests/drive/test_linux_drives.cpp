// The Linux drive backend over fixture machines: which disks are listed, how they are described
// and numbered, and mount path, clean and eject on them.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>

#include "core/drive/disk_lock.hpp"
#include "core/drive/linux/linux_drives.hpp"
#include "core/drive/linux/system_disks.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

using linux_disks::VolumeAnswer;
using test::DiskFixture;
using test::FixtureDisk;
using test::FixturePartition;

// 2^35 bytes, passed as the FAT32 setup limit: a disk of k32GiB / 512 sectors is ready, and one
// sector more is too_large.
constexpr std::uint64_t k32GiB = 34359738368;
// 62521344 sectors of 512 bytes make 32010928128 bytes, under k32GiB, so such a stick can be
// ready.
constexpr std::uint64_t kStickSectors = 62521344;  // about 32 GB

// The label is given both plain and in its encoded form; LabelsKeepTheirBytes shows which one is
// shown.
std::map<std::string, std::string> fat32(std::string label = "STICK") {
  return {{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT32"}, {"ID_FS_LABEL", label}, {"ID_FS_LABEL_ENC", label}};
}
// table is the udev partition table type; dos stands for an MBR table.
std::map<std::string, std::string> usb_disk_udev(std::string serial = "4C530001", std::string table = "dos") {
  return {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", serial}, {"ID_PART_TABLE_TYPE", table}};
}

// A stand-in for udisks2 that answers from a script and writes down what it was asked.
class ScriptedVolumes final : public linux_disks::VolumeControl {
 public:
  // Each call is written down first. Answers then come from the queue in order, and done is given
  // once it runs empty.
  VolumeAnswer unmount(std::string_view device) override {
    calls.push_back("unmount " + std::string(device));
    if (unmount_answers.empty()) return VolumeAnswer::done;
    auto answer = unmount_answers.front();
    unmount_answers.pop_front();
    return answer;
  }
  // on_mount runs before the answer is chosen, so a test can change the machine during the call.
  // The mount folder is returned only with a done answer.
  linux_disks::MountAnswer mount(std::string_view device, std::string_view label) override {
    calls.push_back("mount " + std::string(device) + " " + std::string(label));
    if (on_mount) on_mount();
    if (mount_answers.empty()) return {VolumeAnswer::done, mount_folder};
    auto answer = mount_answers.front();
    mount_answers.pop_front();
    return {answer, answer == VolumeAnswer::done ? mount_folder : std::filesystem::path()};
  }
  // Every call gets the same preset answer.
  VolumeAnswer power_off(std::string_view disk) override {
    calls.push_back("power_off " + std::string(disk));
    return power_off_answer;
  }

  std::deque<VolumeAnswer> unmount_answers;
  std::deque<VolumeAnswer> mount_answers;
  std::filesystem::path mount_folder;
  std::function<void()> on_mount;
  VolumeAnswer power_off_answer = VolumeAnswer::done;
  // Entries read "unmount <device>", "mount <device> <label>" and "power_off <disk>", in call
  // order.
  std::vector<std::string> calls;
};

using test::RecordingSleeper;

class Machine : public ::testing::Test {
 protected:
  // sda holds / and /boot/efi, so it is a system disk and never listed, and the first listable
  // disk is number 1.
  Machine() : machine(box.path("root")) {
    // The running system: a SATA disk with / and /home.
    machine.add_disk({.name = "sda",
                      .major = 8,
                      .minor = 0,
                      .sectors = 500118192,
                      .bus = FixtureDisk::Bus::ata,
                      .removable = false,
                      .vendor = "ATA",
                      .model = "Samsung SSD"});
    machine.add_partition("sda", {.number = 1, .sectors = 1048576});
    machine.add_partition("sda", {.number = 2, .sectors = 499000000});
    machine.mount(8, 2, "/", "ext4", "/dev/sda2");
    machine.mount(8, 1, "/boot/efi", "vfat", "/dev/sda1");
  }

  // home, the sleeper and the 32 GiB limit are fixed; the volume control and the sweep vary by
  // test.
  LinuxDrivesOptions options(std::shared_ptr<linux_disks::VolumeControl> volumes = nullptr, DriveSweep sweep = {}) {
    LinuxDrivesOptions options;
    options.root = machine.root();
    options.home = "/home/ann";
    options.volumes = std::move(volumes);
    options.sleeper = &sleeper;
    options.sweep = std::move(sweep);
    options.fat32_setup_bytes = k32GiB;
    return options;
  }

  LinuxDrives drives(std::shared_ptr<linux_disks::VolumeControl> volumes = nullptr, DriveSweep sweep = {}) {
    return LinuxDrives(options(std::move(volumes), std::move(sweep)));
  }

  // A backend whose listing the page has been given, as every command but the listing expects.
  std::unique_ptr<LinuxDrives> shown_drives(std::shared_ptr<linux_disks::VolumeControl> volumes = nullptr,
                                            DriveSweep sweep = {}) {
    // list_drives is called once, because ids such as disk:1 only resolve against a listing the
    // page was given.
    auto backend = std::make_unique<LinuxDrives>(options(std::move(volumes), std::move(sweep)));
    EXPECT_TRUE(backend->list_drives());
    return backend;
  }

  std::vector<DriveInfo> listed() {
    // A fresh backend each time, so no earlier listing is remembered; a failed listing fails the
    // test and reads as empty.
    auto list = drives().list_drives();
    EXPECT_TRUE(list);
    return list ? *list : std::vector<DriveInfo>{};
  }

  // A USB stick with one FAT32 partition mounted at `mount_point` (none: not mounted).
  void add_stick(const std::string& name, std::uint32_t minor, std::string mount_point = {},
                 std::uint64_t sectors = kStickSectors) {
    // The partition is the disk's minor plus one and 2048 sectors shorter than the disk; it is
    // mounted only when a mount point is given.
    machine.add_disk({.name = name, .major = 8, .minor = minor, .sectors = sectors, .udev = usb_disk_udev()});
    machine.add_partition(name, {.number = 1, .sectors = sectors - 2048, .udev = fat32()});
    if (!mount_point.empty()) machine.mount(8, minor + 1, mount_point, "vfat", "/dev/" + name + "1");
  }

  test::Sandbox box;
  DiskFixture machine;
  RecordingSleeper sleeper;
};

TEST_F(Machine, ListsAMountedFat32Stick) {
  add_stick("sdb", 16, "/media/ann/STICK");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  const DriveInfo& d = list[0];
  // sdb is disk 1 because sda is disk 0, so the id is the disk number, not a place in the list.
  EXPECT_EQ(d.id, "disk:1");
  EXPECT_EQ(d.disk_number, 1u);
  // Vendor and model come from the fixture's defaults, joined by a space.
  EXPECT_EQ(d.name, "ACME Flash Disk");
  EXPECT_EQ(d.serial, "4C530001");
  EXPECT_EQ(d.file_system, "FAT32");
  EXPECT_EQ(d.label, "STICK");
  EXPECT_EQ(d.mount_path, std::filesystem::path("/media/ann/STICK"));
  // Sizes are counted in 512-byte sectors of the whole disk, not of the partition.
  EXPECT_EQ(d.size_bytes, kStickSectors * 512);
  EXPECT_TRUE(d.single_mbr_partition);
  // One FAT32 partition on an MBR table, under the 32 GiB limit, makes the stick ready.
  EXPECT_EQ(d.verdict, DriveVerdict::ready);
}

TEST_F(Machine, NoUsbDiskGivesAnEmptyList) { EXPECT_TRUE(listed().empty()); }

TEST_F(Machine, AnUnmountedStickHasNoFileSystemAndNeedsFormatting) {
  // The partition still has FAT32 udev data, but unmounted it shows no file system or label and
  // needs formatting.
  add_stick("sdb", 16);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mount_path, std::nullopt);
  EXPECT_EQ(list[0].file_system, "");
  EXPECT_EQ(list[0].label, "");
  EXPECT_EQ(list[0].verdict, DriveVerdict::needs_format);
}

// Each disk here is left out: an SD reader on PCI, a USB reader with no medium (0 sectors), a
// fixed USB disk mounted under /srv, and loop and zram devices.
TEST_F(Machine, WhichDisksAreLeftOut) {
  // An SD reader on PCI with removable media.
  machine.add_disk({.name = "mmcblk0",
                    .major = 179,
                    .minor = 0,
                    .sectors = kStickSectors,
                    .bus = FixtureDisk::Bus::pci,
                    .udev = {{"ID_PART_TABLE_TYPE", "dos"}}});
  // An empty card reader on USB: size 0.
  machine.add_disk({.name = "sdc", .major = 8, .minor = 32, .sectors = 0, .udev = usb_disk_udev("R1")});
  // A fixed-media USB disk mounted where the system keeps its own file systems.
  machine.add_disk({.name = "sdd",
                    .major = 8,
                    .minor = 48,
                    .sectors = kStickSectors,
                    .removable = false,
                    .udev = usb_disk_udev("HDD1")});
  machine.add_partition("sdd", {.number = 1, .sectors = kStickSectors - 2048, .udev = fat32()});
  machine.mount(8, 49, "/srv/backup", "vfat", "/dev/sdd1");
  // Virtual devices are never disks.
  machine.add_disk({.name = "loop0", .major = 7, .minor = 0, .sectors = 1000, .bus = FixtureDisk::Bus::virtual_device});
  machine.add_disk(
      {.name = "zram0", .major = 252, .minor = 0, .sectors = 1000, .bus = FixtureDisk::Bus::virtual_device});
  EXPECT_TRUE(listed().empty());
}

TEST_F(Machine, AFixedMediaStickWithARemovableVolumeIsListed) {
  // Unlike sdd above, this non-removable USB disk has its volume mounted under /media/ann, and it
  // is listed.
  machine.add_disk(
      {.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .removable = false, .udev = usb_disk_udev()});
  machine.add_partition("sdb", {.number = 1, .sectors = kStickSectors - 2048, .udev = fat32()});
  machine.mount(8, 17, "/media/ann/STICK", "vfat", "/dev/sdb1");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "disk:1");
}

TEST_F(Machine, UsbFromTheSysfsAncestryWithoutUdev) {
  // With no udev data, a USB serial found higher in the sysfs chain marks the disk as USB. With no
  // partition table type known, it does not count as a single MBR partition.
  machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .usb_serial = "ANCESTOR7"});
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serial, "ANCESTOR7");
  EXPECT_FALSE(list[0].single_mbr_partition);
}

TEST(DiskNumbers, AreTheKernelsIndexOfTheDiskByItsName) {
  // sd names count like column letters, sda 0 to sdz 25 and sdaa 26 up to sdbd 55; mmcblk0 to
  // mmcblk7 follow as 56 to 63. Partitions, other device kinds and names past those ranges have no
  // number.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"sda", 0},
      {"sdb", 1},
      {"sdz", 25},
      {"sdaa", 26},
      {"sdaz", 51},
      {"sdba", 52},
      {"sdbd", 55},
      {"sdbe", std::nullopt},
      {"sdzz", std::nullopt},
      {"sdaaa", std::nullopt},
      {"sd", std::nullopt},
      {"sdA", std::nullopt},
      {"sdb1", std::nullopt},
      {"mmcblk0", 56},
      {"mmcblk7", 63},
      {"mmcblk8", std::nullopt},
      {"mmcblk10", std::nullopt},
      {"mmcblk0boot0", std::nullopt},
      {"mmcblk0rpmb", std::nullopt},
      {"mmcblk", std::nullopt},
      {"nvme0n1", std::nullopt},
      {"vda", std::nullopt},
      {"loop0", std::nullopt},
      {"sr0", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(linux_disks::disk_number_of(name), number) << name;
  // Every number below kMaxDisks has a name that maps back to it, and kMaxDisks itself has none.
  for (std::uint32_t n = 0; n < kMaxDisks; ++n) {
    auto name = linux_disks::disk_name_of(n);
    ASSERT_TRUE(name) << n;
    EXPECT_EQ(linux_disks::disk_number_of(*name), n) << *name;
  }
  EXPECT_EQ(linux_disks::disk_name_of(kMaxDisks), std::nullopt);
}

TEST_F(Machine, DiskNumbersComeFromTheNamesAndStopAt64) {
  // sda is disk 0; 70 USB disks sdaa.. (26 onwards), then SD cards in USB readers.
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    // i / 26 and i % 26 pick two letters: i = 0 gives sdaa, i = 29 sdbd, and i = 69 sdcr, past the
    // last numbered name.
    names.push_back(fmt::format("sd{}{}", static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)));
  }
  names.push_back("mmcblk0");
  names.push_back("mmcblk7");
  names.push_back("mmcblk8");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Major 65 with minors 16 apart; each disk's serial is its own name, so the list can be
    // checked by serial.
    machine.add_disk({.name = names[i],
                      .major = 65,
                      .minor = static_cast<std::uint32_t>(16 * i),
                      .sectors = 1000,
                      .udev = usb_disk_udev(names[i])});
  }
  auto list = listed();
  ASSERT_EQ(list.size(), 32u);  // sdaa to sdbd (26 to 55), mmcblk0 (56) to mmcblk7 (63)
  // Entries are in disk-number order, with the numbered mmcblk names after sdbd.
  EXPECT_EQ(list.front().id, "disk:26");
  EXPECT_EQ(list.front().serial, "sdaa");
  EXPECT_EQ(list[29].id, "disk:55");
  EXPECT_EQ(list[29].serial, "sdbd");
  EXPECT_EQ(list[30].id, "disk:56");
  EXPECT_EQ(list[30].serial, "mmcblk0");
  EXPECT_EQ(list.back().id, "disk:63");
  EXPECT_EQ(list.back().serial, "mmcblk7");
}

TEST_F(Machine, Names) {
  struct Case {
    std::string vendor, model;
    bool written;
    std::string name;
  };
  // Vendor and model are trimmed of white space at both ends and joined by one space, and an empty
  // part adds no space. When both are empty or unwritten, "USB drive" is used.
  const Case cases[] = {
      {"ACME", "Flash Disk", true, "ACME Flash Disk"},
      {"", "Flash Disk", true, "Flash Disk"},
      {"  ", "   ", true, "USB drive"},
      {"", "", false, "USB drive"},
      // Unicode white space goes from both ends, OGHAM SPACE MARK (U+1680) included; broken bytes stay.
      {"\xE3\x80\x80"
       "ACME",
       "Flash\xE2\x80\x83"
       "Disk\xE1\x9A\x80",
       true,
       "ACME Flash\xE2\x80\x83"
       "Disk"},
      {"\xFF", "Disk\xE2\x80", true, "\xFF Disk\xE2\x80"},
  };
  std::uint32_t minor = 16;
  for (const auto& c : cases) {
    // 'b' + minor / 16 - 1 names the disk: minor 16 gives sdb and minor 32 sdc.
    std::string name = fmt::format("sd{}", static_cast<char>('b' + minor / 16 - 1));
    machine.add_disk({.name = name,
                      .major = 8,
                      .minor = minor,
                      .sectors = 1000,
                      .vendor = c.vendor,
                      .model = c.model,
                      .write_vendor = c.written,
                      .udev = usb_disk_udev()});
    minor += 16;
  }
  auto list = listed();
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].name, cases[i].name) << i;
}

// The volume is the lowest-numbered mounted partition, whatever order the mount table lists.
TEST_F(Machine, TheFirstMountedPartitionIsTheVolume) {
  machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .udev = usb_disk_udev()});
  machine.add_partition("sdb", {.number = 1, .sectors = 1000000, .udev = fat32("FIRST")});
  machine.add_partition(
      "sdb", {.number = 2, .sectors = 1000000, .udev = {{"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "SECOND"}}});
  // A zero-sector partition does not count toward the partition total.
  machine.add_partition("sdb", {.number = 3, .sectors = 0});
  // Mounted second partition first in the table: the lower number still wins.
  machine.mount(8, 18, "/media/ann/SECOND", "exfat", "/dev/sdb2");
  machine.mount(8, 17, "/media/ann/FIRST", "vfat", "/dev/sdb1");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mount_path, std::filesystem::path("/media/ann/FIRST"));
  EXPECT_EQ(list[0].label, "FIRST");
  EXPECT_EQ(list[0].file_system, "FAT32");
  EXPECT_FALSE(list[0].single_mbr_partition);  // two partitions of non-zero size
  EXPECT_EQ(list[0].verdict, DriveVerdict::needs_format);
}

// Exactly k32GiB / 512 sectors is ready and one more is too_large. A GPT table, or any file system
// other than FAT32, needs formatting; vfat of version FAT16 shows as FAT.
TEST_F(Machine, FileSystemsAndVerdicts) {
  struct Case {
    std::map<std::string, std::string> fs_udev;
    std::string table;
    std::uint64_t sectors;
    std::string file_system;
    DriveVerdict verdict;
  };
  const Case cases[] = {
      {fat32(), "dos", k32GiB / 512, "FAT32", DriveVerdict::ready},
      {fat32(), "dos", k32GiB / 512 + 1, "FAT32", DriveVerdict::too_large},
      {fat32(), "gpt", kStickSectors, "FAT32", DriveVerdict::needs_format},
      {{{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT16"}}, "dos", kStickSectors, "FAT", DriveVerdict::needs_format},
      {{{"ID_FS_TYPE", "exfat"}}, "dos", kStickSectors, "exFAT", DriveVerdict::needs_format},
      {{{"ID_FS_TYPE", "ntfs"}}, "dos", kStickSectors, "NTFS", DriveVerdict::needs_format},
  };
  std::uint32_t minor = 16;
  for (const auto& c : cases) {
    std::string name = fmt::format("sd{}", static_cast<char>('b' + minor / 16 - 1));
    machine.add_disk(
        {.name = name, .major = 8, .minor = minor, .sectors = c.sectors, .udev = usb_disk_udev("S", c.table)});
    machine.add_partition(name, {.number = 1, .sectors = c.sectors - 2048, .udev = c.fs_udev});
    // The mount table says vfat for every case; the file system shown comes from the partition's
    // udev data.
    machine.mount(8, minor + 1, "/media/ann/" + name, "vfat", "/dev/" + name + "1");
    minor += 16;
  }
  auto list = listed();
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].file_system, cases[i].file_system) << i;
    EXPECT_EQ(list[i].verdict, cases[i].verdict) << i;
  }
}

// The label shown is ID_FS_LABEL_ENC with its \x20 escape turned into a space, not ID_FS_LABEL,
// which holds an underscore.
TEST_F(Machine, LabelsKeepTheirBytesAndMountPathsTheirSpaces) {
  machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .udev = usb_disk_udev()});
  machine.add_partition("sdb", {.number = 1,
                                .sectors = kStickSectors - 2048,
                                .udev = {{"ID_FS_TYPE", "vfat"},
                                         {"ID_FS_VERSION", "FAT32"},
                                         {"ID_FS_LABEL", "MY_STICK"},
                                         {"ID_FS_LABEL_ENC", "MY\\x20STICK"}}});
  machine.mount(8, 17, "/media/ann/MY STICK", "vfat", "/dev/sdb1");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "MY STICK");
  EXPECT_EQ(list[0].mount_path, std::filesystem::path("/media/ann/MY STICK"));
}

// A USB stick holding / is a system disk and left out.
TEST_F(Machine, ASystemDiskOnUsbIsNeverListed) {
  test::Sandbox other;
  DiskFixture usb_boot(other.path("root"));
  usb_boot.add_disk({.name = "sda", .major = 8, .minor = 0, .sectors = kStickSectors, .udev = usb_disk_udev()});
  usb_boot.add_partition("sda", {.number = 1, .sectors = kStickSectors - 2048, .udev = fat32()});
  usb_boot.mount(8, 1, "/", "ext4", "/dev/sda1");
  LinuxDrivesOptions options;
  options.root = usb_boot.root();
  options.fat32_setup_bytes = k32GiB;
  auto list = LinuxDrives(options).list_drives();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// / on dm-0, stacked on sda1, makes sda a system disk through the stack, while the other USB disk
// sdb is still listed.
TEST_F(Machine, ADiskBehindRootThroughLvmOnAUsbStickIsNotListed) {
  test::Sandbox other;
  DiskFixture lvm(other.path("root"));
  lvm.add_disk({.name = "sda", .major = 8, .minor = 0, .sectors = kStickSectors, .udev = usb_disk_udev()});
  lvm.add_partition("sda", {.number = 1, .sectors = kStickSectors - 2048});
  lvm.add_stacked("dm-0", 253, 0, {"sda1"}, "vg-root");
  lvm.mount(253, 0, "/", "ext4", "/dev/mapper/vg-root");
  lvm.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .udev = usb_disk_udev("OTHER")});
  LinuxDrivesOptions options;
  options.root = lvm.root();
  options.fat32_setup_bytes = k32GiB;
  auto list = LinuxDrives(options).list_drives();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].serial, "OTHER");
}

// The same three disks must be listed with the kernel's partition list, with a list that lacks
// sdc, and with no list at all.
TEST_F(Machine, TheKernelsPartitionListAndSysfsAloneListTheSame) {
  add_stick("sdb", 16, "/media/ann/STICK");
  // A one-sector partition is zero KiB in the kernel's list but still a partition.
  machine.add_partition("sdb", {.number = 2, .start = 100, .sectors = 1});
  // A disk whose name ends in a digit (a card in a USB card reader): its partitions are "...p1".
  machine.add_disk(
      {.name = "mmcblk1", .major = 179, .minor = 8, .sectors = kStickSectors, .udev = usb_disk_udev("N1")});
  // mmcblk1 is number 57, after mmcblk0's 56, and its partition takes a 'p': mmcblk1p1.
  machine.add_partition("mmcblk1", {.number = 1, .minor = 9, .sectors = kStickSectors - 2048, .udev = fat32("NV")});
  machine.mount(179, 9, "/media/ann/NV", "vfat", "/dev/mmcblk1p1");
  add_stick("sdc", 32, "/media/ann/OTHER");

  auto with_list = listed();
  ASSERT_EQ(with_list.size(), 3u);
  EXPECT_FALSE(with_list[0].single_mbr_partition);  // sdb: two partitions
  EXPECT_TRUE(with_list[1].single_mbr_partition);
  EXPECT_EQ(with_list[2].id, "disk:57");
  EXPECT_EQ(with_list[2].label, "NV");
  EXPECT_EQ(with_list[2].mount_path, std::filesystem::path("/media/ann/NV"));

  // A list older than the last disk: that disk is read from sysfs alone.
  const auto partitions = machine.root() / "proc" / "partitions";
  std::string text;
  {
    std::ifstream in(partitions);
    for (std::string line; std::getline(in, line);) {
      // Every line mentioning sdc, the disk and its partition, is dropped from the list.
      if (line.find("sdc") == std::string::npos) text += line + "\n";
    }
  }
  test::write_fixture_file(partitions, text);
  EXPECT_EQ(listed(), with_list);
  // No list at all.
  std::filesystem::remove(partitions);
  EXPECT_EQ(listed(), with_list);
}

// ---- find, mount path, clean, eject ----

TEST_F(Machine, IdsAreComparedByteForByte) {
  add_stick("sdb", 16, "/media/ann/STICK");
  auto backend = shown_drives();
  EXPECT_TRUE(backend->find_drive("disk:1"));
  // Only the exact text disk:1 finds the stick; a leading zero, a space, upper case or another
  // number answers gone.
  for (auto id : {"disk:01", "disk: 1", "disk:1 ", "DISK:1", "disk:2"}) {
    auto found = backend->find_drive(id);
    ASSERT_FALSE(found) << id;
    EXPECT_TRUE(found.error().is(DriveError::Kind::gone)) << id;
  }
}

TEST_F(Machine, MountPath) {
  add_stick("sdb", 16, "/media/ann/STICK");
  add_stick("sdc", 32);
  auto backend = shown_drives();
  EXPECT_EQ(backend->mount_path("disk:1"), std::filesystem::path("/media/ann/STICK"));
  // Listed, but with nothing mounted.
  EXPECT_EQ(backend->mount_path("disk:2").error(), DriveError::of(DriveError::Kind::gone));
  EXPECT_EQ(backend->mount_path("disk:3").error(), DriveError::of(DriveError::Kind::gone));
}

TEST_F(Machine, CleanSweepsTheMountedRoot) {
  add_stick("sdb", 16, box.path("volume").string());
  // Mounted outside /media: the stick's own removable flag still lists it.
  std::vector<std::pair<std::filesystem::path, bool>> swept;
  // The first sweep returns counts 3 and 1, and the second returns an error, which must come back
  // as an io DriveError.
  auto backend = shown_drives(
      nullptr, [&](const std::filesystem::path& root, bool flag) -> std::expected<SweepCounts, std::error_code> {
        swept.emplace_back(root, flag);
        if (swept.size() == 2) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return SweepCounts{3, 1};
      });
  EXPECT_EQ(backend->clean_drive("disk:1", true), (SweepCounts{3, 1}));
  auto failed = backend->clean_drive("disk:1", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(DriveError::Kind::io));
  ASSERT_EQ(swept.size(), 2u);
  EXPECT_EQ(swept[0], std::make_pair(box.path("volume"), true));
  EXPECT_EQ(swept[1].second, false);
  // An unlisted id answers gone without calling the sweep.
  EXPECT_TRUE(backend->clean_drive("disk:2", false).error().is(DriveError::Kind::gone));
}

TEST_F(Machine, OneOperationAtATimePerDisk) {
  add_stick("sdb", 16, "/media/ann/STICK");
  auto volumes = std::make_shared<ScriptedVolumes>();
  auto backend = shown_drives(
      volumes,
      [](const std::filesystem::path&, bool) -> std::expected<SweepCounts, std::error_code> { return SweepCounts{}; });
  {
    // While the lock is held elsewhere, clean and eject answer busy without any udisks2 call; once
    // held leaves scope, clean succeeds.
    auto held = try_lock_disk("disk:1");
    ASSERT_TRUE(held);
    EXPECT_TRUE(backend->clean_drive("disk:1", false).error().is(DriveError::Kind::busy));
    EXPECT_TRUE(backend->eject_drive("disk:1").error().is(DriveError::Kind::busy));
    EXPECT_TRUE(volumes->calls.empty());
  }
  EXPECT_TRUE(backend->clean_drive("disk:1", false));
}

struct EjectCase {
  const char* what;
  std::deque<VolumeAnswer> unmount;
  VolumeAnswer power_off;
  bool ok;
  // waits is the number of retry pauses expected, and powered_off_asked whether the last call was
  // power_off.
  std::size_t waits;
  bool powered_off_asked;
};

class Eject : public Machine, public ::testing::WithParamInterface<EjectCase> {};

// Eject unmounts, pausing kUnmountRetryDelay after each busy answer, then powers the disk off.
// Four busy answers then done succeed after four waits; ten busy answers give up after ten waits
// without power-off. A refused unmount or power-off also fails as busy.
TEST_P(Eject, UnmountsRetryingWhileBusyThenPowersOff) {
  const EjectCase& c = GetParam();
  add_stick("sdb", 16, "/media/ann/STICK");
  auto volumes = std::make_shared<ScriptedVolumes>();
  volumes->unmount_answers = c.unmount;
  volumes->power_off_answer = c.power_off;
  auto result = shown_drives(volumes)->eject_drive("disk:1");
  EXPECT_EQ(result.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  }
  auto sleeps = sleeper.sleeps();
  EXPECT_EQ(sleeps.size(), c.waits);
  for (auto s : sleeps) EXPECT_EQ(s, kUnmountRetryDelay);
  bool asked = !volumes->calls.empty() && volumes->calls.back() == "power_off sdb";
  EXPECT_EQ(asked, c.powered_off_asked);
  // Every call before a final power_off is an unmount of partition sdb1.
  for (std::size_t i = 0; i + (asked ? 1 : 0) < volumes->calls.size(); ++i)
    EXPECT_EQ(volumes->calls[i], "unmount sdb1");
}

using VA = VolumeAnswer;
INSTANTIATE_TEST_SUITE_P(
    Cases, Eject,
    ::testing::Values(EjectCase{"at once", {}, VA::done, true, 0, true},
                      EjectCase{"busy four times", {VA::busy, VA::busy, VA::busy, VA::busy}, VA::done, true, 4, true},
                      EjectCase{"busy ten times", std::deque<VA>(10, VA::busy), VA::done, false, 10, false},
                      EjectCase{"unmount refused", {VA::refused}, VA::done, false, 0, false},
                      EjectCase{"power off refused", {}, VA::refused, false, 0, true}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Spaces become underscores, giving valid test names.
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(Machine, EjectOfADriveWithNothingMountedIsGone) {
  add_stick("sdb", 16);
  auto volumes = std::make_shared<ScriptedVolumes>();
  // A listed stick with nothing mounted, and an unknown id, both answer gone with no udisks2 call.
  EXPECT_TRUE(shown_drives(volumes)->eject_drive("disk:1").error().is(DriveError::Kind::gone));
  EXPECT_TRUE(shown_drives(volumes)->eject_drive("disk:9").error().is(DriveError::Kind::gone));
  EXPECT_TRUE(volumes->calls.empty());
}

// ---- a number names one disk while it stays attached ----

// Starts no helper: answers as a helper that formatted the disk, writing down its words.
class RecordingLauncher final : public ElevatedLauncher {
 public:
  // Null here, so the helper path is taken as given.
  const HelperTrust* root_trust() const override { return nullptr; }
  // Writes `answer` to the file named after --result, as a helper would, and returns exit_code
  // without running anything.
  std::expected<int, std::error_code> run(const std::filesystem::path&,
                                          std::span<const std::string> arguments) override {
    words.assign(arguments.begin(), arguments.end());
    auto result = std::find(words.begin(), words.end(), "--result");
    if (result != words.end() && result + 1 != words.end()) std::ofstream(*(result + 1)) << answer;
    return exit_code;
  }
  std::string value_of(std::string_view key) const {
    auto found = std::find(words.begin(), words.end(), key);
    // The word after key, or empty when key is absent or last.
    return found != words.end() && found + 1 != words.end() ? *(found + 1) : std::string();
  }
  std::vector<std::string> words;
  std::string answer = R"({"ok":true,"partitionBytes":1048576})";
  int exit_code = 0;
};

class DiskIdentity : public Machine {
 protected:
  DiskIdentity() {
    // Empty program and helper files are enough for the lookup, since RecordingLauncher never runs
    // them.
    box.write("app/threadnest_desktop", "");
    box.write("app/threadnest-drive-helper", "");
    std::filesystem::create_directories(box.path("mounted"));
    // Successful mounts report box/mounted, so folders made on the new volume can be checked
    // there.
    volumes->mount_folder = box.path("mounted");
  }

  std::uint64_t plug(const std::string& name, std::uint32_t minor, const std::string& serial) {
    auto diskseq = machine.add_disk(
        {.name = name, .major = 8, .minor = minor, .sectors = kStickSectors, .udev = usb_disk_udev(serial)});
    machine.add_partition(name, {.number = 1, .sectors = kStickSectors - 2048, .udev = fat32(serial)});
    machine.mount(8, minor + 1, "/media/ann/" + serial, "vfat", "/dev/" + name + "1");
    // The fixture's sequence number for this plug, which a format must pass as --diskseq.
    return diskseq;
  }

  std::unique_ptr<LinuxDrives> backend() {
    // Each sweep records its root and reports counts 1 and 0.
    LinuxDrivesOptions with = options(volumes, [this](const std::filesystem::path& root, bool) {
      swept.push_back(root);
      return std::expected<SweepCounts, std::error_code>(SweepCounts{1, 0});
    });
    with.launcher = launcher;
    with.program = box.path("app/threadnest_desktop");
    with.temp_folder = box.path("tmp");
    return std::make_unique<LinuxDrives>(std::move(with));
  }

  static std::string id_of(const std::vector<DriveInfo>& list, const std::string& serial) {
    for (const auto& d : list) {
      if (d.serial == serial) return d.id;
    }
    return {};
  }

  std::shared_ptr<ScriptedVolumes> volumes = std::make_shared<ScriptedVolumes>();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::vector<std::filesystem::path> swept;
};

enum class Change { appears_before, appears_after, one_before_goes, goes, twin_takes_its_place };

struct IdentityCase {
  const char* what;
  Change change;
  bool reaches;  // else every command answers gone and reaches nothing

  friend void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.what; }
};

class NumberNamesOneDisk : public DiskIdentity, public ::testing::WithParamInterface<IdentityCase> {};

// An id names the disk that carried it when listed. A disk appearing before or after it, or a
// lower-numbered one leaving, does not move it. If it goes, or a twin takes its name, every
// command answers gone and reaches neither the sweep, the helper nor udisks2.
TEST_P(NumberNamesOneDisk, EveryCommandReachesTheListedDiskOrAnswersGone) {
  const IdentityCase& c = GetParam();
  // The page lists stick B in sdc; sdb holds stick A or is free (a stick unplugged earlier).
  if (c.change == Change::one_before_goes) plug("sdb", 16, "A");
  const std::uint64_t b_sequence = plug("sdc", 32, "B");
  auto drives = backend();
  auto list = drives->list_drives();
  ASSERT_TRUE(list);
  const std::string id = id_of(*list, "B");
  ASSERT_FALSE(id.empty());

  switch (c.change) {
    case Change::appears_before: plug("sdb", 16, "C"); break;
    case Change::appears_after: plug("sdd", 48, "D"); break;
    case Change::one_before_goes: machine.remove_disk("sdb"); break;
    case Change::goes: machine.remove_disk("sdc"); break;
    case Change::twin_takes_its_place:
      // Unplugged, and another stick of the same make, serial and size plugged in: the kernel
      // gives it the same name and a new sequence number.
      machine.remove_disk("sdc");
      plug("sdc", 32, "B");
      break;
  }

  // id.substr(5) skips "disk:", so sdc's id gives 2.
  const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(id.substr(5)));
  const auto checked = drives->find_drive(id);
  const auto root = drives->mount_path(id);
  const auto cleaned = drives->clean_drive(id, true);
  // The serial and size given match stick B as listed, so only the disk's identity decides the
  // outcome.
  const auto formatted = drives->format_with_helper(number, "B", kStickSectors * 512, "", {});
  const auto ejected = drives->eject_drive(id);
  if (c.reaches) {
    EXPECT_TRUE(checked);
    EXPECT_EQ(root, std::filesystem::path("/media/ann/B"));
    EXPECT_EQ(cleaned, (SweepCounts{1, 0}));
    EXPECT_EQ(swept, std::vector<std::filesystem::path>{"/media/ann/B"});
    EXPECT_EQ(formatted, 1048576u);
    EXPECT_EQ(launcher->value_of("--disk"), std::to_string(number));
    // The sequence number of the disk that was listed, not of any disk plugged since.
    EXPECT_EQ(launcher->value_of("--diskseq"), std::to_string(b_sequence));
    EXPECT_TRUE(ejected);
    // The format mounts the new volume under the fallback label THREADNEST, since its label is
    // empty; eject then unmounts and powers off.
    EXPECT_EQ(volumes->calls, (std::vector<std::string>{"mount sdc1 THREADNEST", "unmount sdc1", "power_off sdc"}));
  } else {
    for (const auto* error :
         {checked ? nullptr : &checked.error(), root ? nullptr : &root.error(), cleaned ? nullptr : &cleaned.error(),
          formatted ? nullptr : &formatted.error(), ejected ? nullptr : &ejected.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(error->is(DriveError::Kind::gone)) << error->text();
    }
    EXPECT_TRUE(swept.empty());
    EXPECT_TRUE(launcher->words.empty());
    EXPECT_TRUE(volumes->calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberNamesOneDisk,
                         ::testing::Values(IdentityCase{"a_disk_appears_before_it", Change::appears_before, true},
                                           IdentityCase{"a_disk_appears_after_it", Change::appears_after, true},
                                           IdentityCase{"a_disk_before_it_goes", Change::one_before_goes, true},
                                           IdentityCase{"it_goes", Change::goes, false},
                                           IdentityCase{"a_twin_takes_its_name", Change::twin_takes_its_place, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Ids resolve only against the last listing the page got. A disk plugged in after it, or a twin in
// place of a listed disk, answers gone until list_drives is called again; list_disks does not
// refresh the page's ids.
TEST_F(DiskIdentity, AnIdIsGoneUntilThePageListsTheDrivesAgain) {
  plug("sdc", 32, "B");
  auto drives = backend();
  ASSERT_TRUE(drives->list_drives());
  // Plugged in after the listing: the page was never shown disk:1.
  plug("sdb", 16, "A");
  EXPECT_TRUE(drives->find_drive("disk:1").error().is(DriveError::Kind::gone));
  EXPECT_TRUE(drives->mount_path("disk:1").error().is(DriveError::Kind::gone));
  machine.remove_disk("sdc");
  const std::uint64_t twin = plug("sdc", 32, "B");
  EXPECT_TRUE(drives->find_drive("disk:2").error().is(DriveError::Kind::gone));
  // Internal listings (a format's own look) change nothing of what the page was shown.
  (void)drives->list_disks();
  EXPECT_TRUE(drives->mount_path("disk:2").error().is(DriveError::Kind::gone));

  ASSERT_TRUE(drives->list_drives());
  EXPECT_EQ(drives->mount_path("disk:1"), std::filesystem::path("/media/ann/A"));
  EXPECT_EQ(drives->mount_path("disk:2"), std::filesystem::path("/media/ann/B"));
  EXPECT_EQ(drives->format_with_helper(2, "B", kStickSectors * 512, "", {}), 1048576u);
  // After relisting, the twin's new sequence number is the one passed.
  EXPECT_EQ(launcher->value_of("--diskseq"), std::to_string(twin));
}

// ---- after a format: the user's own mount, the profile's folders ----

TEST_F(DiskIdentity, TheNewVolumeIsMountedForTheUserOnceItAppearsAndGetsTheFolders) {
  plug("sdb", 16, "A");
  auto drives = backend();
  ASSERT_TRUE(drives->list_drives());
  // udisks2 learns of the new partition a few looks later.
  volumes->mount_answers = {VolumeAnswer::absent, VolumeAnswer::absent, VolumeAnswer::absent};
  EXPECT_EQ(drives->format_with_helper(1, "A", kStickSectors * 512, "my stick", {"EMB", "EMB/Embf", "../out"}),
            1048576u);
  // Four mount calls, each with the cleaned label MY_STICK.
  EXPECT_EQ(volumes->calls, std::vector<std::string>(4, "mount sdb1 MY_STICK"));
  // A pause follows each absent answer.
  EXPECT_EQ(sleeper.sleeps(), std::vector<runtime::Clock::duration>(3, kVolumePause));
  EXPECT_TRUE(std::filesystem::is_directory(box.path("mounted/EMB/Embf")));
  // "../out" would leave the volume, so it is not made.
  EXPECT_FALSE(std::filesystem::exists(box.path("out")));
}

TEST_F(DiskIdentity, WhenTheNewVolumeDoesNotComeTheFormatFails) {
  struct Case {
    const char* what;
    std::deque<VolumeAnswer> answers;
    bool unplugged;  // the stick is pulled out after the first look
    std::size_t looks;
    std::size_t pauses;
    DriveError error;
  };
  // When the volume never appears or stays busy, kVolumeAttempts looks, each followed by a pause,
  // end in "no letter". A refusal stops at once without a pause, and a stick pulled after the
  // first look gives gone after one pause.
  const Case cases[] = {
      {"never there", std::deque<VolumeAnswer>(kVolumeAttempts, VolumeAnswer::absent), false, kVolumeAttempts,
       kVolumeAttempts, DriveError::format_failed("no letter")},
      {"busy throughout", std::deque<VolumeAnswer>(kVolumeAttempts, VolumeAnswer::busy), false, kVolumeAttempts,
       kVolumeAttempts, DriveError::format_failed("no letter")},
      {"refused", {VolumeAnswer::refused}, false, 1, 0, DriveError::format_failed("no letter")},
      {"unplugged", {VolumeAnswer::absent}, true, 1, 1, DriveError::of(DriveError::Kind::gone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plug("sdb", 16, "A");
    auto drives = backend();
    ASSERT_TRUE(drives->list_drives());
    volumes->calls.clear();
    volumes->mount_answers = c.answers;
    // Removes the disk during the first mount call when the case pulls the stick out.
    volumes->on_mount = [&] {
      if (c.unplugged) machine.remove_disk("sdb");
    };
    sleeper.forget_sleeps();
    EXPECT_EQ(drives->format_with_helper(1, "A", kStickSectors * 512, "", {"EMB"}), std::unexpected(c.error));
    EXPECT_EQ(volumes->calls.size(), c.looks);
    EXPECT_EQ(sleeper.sleeps(), std::vector<runtime::Clock::duration>(c.pauses, kVolumePause));
    EXPECT_FALSE(std::filesystem::exists(box.path("mounted/EMB")));
    // Removed so the next case can plug sdb afresh.
    if (!c.unplugged) machine.remove_disk("sdb");
  }
}

TEST_F(DiskIdentity, AFailedFormatMountsNothing) {
  plug("sdb", 16, "A");
  auto drives = backend();
  ASSERT_TRUE(drives->list_drives());
  // A helper failure with exit code 1 comes back as format_failed with its detail, and no mount is
  // tried.
  launcher->answer = R"({"code":"format_failed","detail":"x","ok":false})";
  launcher->exit_code = 1;
  EXPECT_EQ(drives->format_with_helper(1, "A", kStickSectors * 512, "", {"EMB"}),
            std::unexpected(DriveError::format_failed("x")));
  EXPECT_TRUE(volumes->calls.empty());
}

TEST_F(DiskIdentity, ProfileFoldersThatCannotBeMadeFailTheFormat) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::errc reason;
  };
  // Both cases block the folder's creation on the mounted volume.
  const Case cases[] = {
      {"a file where a folder goes", [&] { box.write("mounted/EMB", "a file where the folder goes"); },
       std::errc::not_a_directory},
      {"the mounted folder is not there", [&] { std::filesystem::remove_all(box.path("mounted")); },
       std::errc::no_such_file_or_directory},
  };
  const auto log = test::installed_log_capture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(box.path("mounted"));
    std::filesystem::create_directories(box.path("mounted"));
    plug("sdb", 16, "A");
    auto drives = backend();
    ASSERT_TRUE(drives->list_drives());
    c.arrange();
    (void)log->take();
    auto made = drives->format_with_helper(1, "A", kStickSectors * 512, "", {"EMB/Embf"});
    const std::string reason = std::make_error_code(c.reason).message();
    // The format fails with "folders: " and the system's error text, and a WARN names the disk.
    EXPECT_EQ(made, std::unexpected(DriveError::format_failed("folders: " + reason)));
    EXPECT_THAT(log->take_unstamped(),
                ::testing::Contains(
                    fmt::format("  WARN profile folders not made on the new volume disk=1 error=\"{}\"\n", reason)));
    machine.remove_disk("sdb");
  }
}

// On the machine running the tests, listing succeeds, every number is below kMaxDisks, and none is
// one of the system's own disks.
TEST(RealMachine, ListsWithoutErrorAndNoSystemDisk) {
  LinuxDrivesOptions options;
  options.home = user_home_folder();
  auto list = LinuxDrives(options).list_drives();
  ASSERT_TRUE(list);
  auto system = system_disks("/", options.home);
  for (const auto& d : *list) {
    EXPECT_LT(d.disk_number, kMaxDisks);
    EXPECT_EQ(std::find(system.begin(), system.end(), d.disk_number), system.end()) << d.id;
  }
}

}  // namespace
}  // namespace tn::drive
