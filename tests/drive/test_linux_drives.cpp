// The Linux drive backend over fixture machines: which disks are listed, how they are described
// and numbered, and mount path, clean and eject on them.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>

#include "core/drive/disk_lock.hpp"
#include "core/drive/linux/linux_drives.hpp"
#include "core/drive/linux/system_disks.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

using linux_disks::VolumeAnswer;
using test::DiskFixture;
using test::FixtureDisk;
using test::FixturePartition;

constexpr std::uint64_t k32GiB = 34359738368;
constexpr std::uint64_t kStickSectors = 62521344;  // about 32 GB

std::map<std::string, std::string> fat32(std::string label = "STICK") {
  return {{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT32"}, {"ID_FS_LABEL", label}, {"ID_FS_LABEL_ENC", label}};
}
std::map<std::string, std::string> usb_disk_udev(std::string serial = "4C530001", std::string table = "dos") {
  return {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", serial}, {"ID_PART_TABLE_TYPE", table}};
}

// A stand-in for udisks2 that answers from a script and writes down what it was asked.
class ScriptedVolumes final : public linux_disks::VolumeControl {
 public:
  VolumeAnswer unmount(std::string_view device) override {
    calls.push_back("unmount " + std::string(device));
    if (unmount_answers.empty()) return VolumeAnswer::done;
    auto answer = unmount_answers.front();
    unmount_answers.pop_front();
    return answer;
  }
  VolumeAnswer power_off(std::string_view disk) override {
    calls.push_back("power_off " + std::string(disk));
    return power_off_answer;
  }

  std::deque<VolumeAnswer> unmount_answers;
  VolumeAnswer power_off_answer = VolumeAnswer::done;
  std::vector<std::string> calls;
};

// Sleeps without waiting and writes each sleep down.
class RecordingSleeper final : public runtime::Sleeper {
 public:
  time_point now() const override { return now_; }
  bool sleep_until(time_point deadline, std::stop_token) override {
    sleeps.push_back(deadline - now_);
    now_ = deadline;
    return true;
  }
  std::vector<duration> sleeps;

 private:
  time_point now_{std::chrono::hours(1)};
};

class Machine : public ::testing::Test {
 protected:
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

  LinuxDrives drives(std::shared_ptr<linux_disks::VolumeControl> volumes = nullptr, DriveSweep sweep = {}) {
    LinuxDrivesOptions options;
    options.root = machine.root();
    options.home = "/home/ann";
    options.volumes = std::move(volumes);
    options.sleeper = &sleeper;
    options.sweep = std::move(sweep);
    options.fat32_setup_bytes = k32GiB;
    return LinuxDrives(std::move(options));
  }

  std::vector<DriveInfo> listed() {
    auto list = drives().list_drives();
    EXPECT_TRUE(list);
    return list ? *list : std::vector<DriveInfo>{};
  }

  // A USB stick with one FAT32 partition mounted at `mount_point` (none: not mounted).
  void add_stick(const std::string& name, std::uint32_t minor, std::string mount_point = {},
                 std::uint64_t sectors = kStickSectors) {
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
  EXPECT_EQ(d.id, "disk:1");
  EXPECT_EQ(d.disk_number, 1u);
  EXPECT_EQ(d.name, "ACME Flash Disk");
  EXPECT_EQ(d.serial, "4C530001");
  EXPECT_EQ(d.file_system, "FAT32");
  EXPECT_EQ(d.label, "STICK");
  EXPECT_EQ(d.mount_path, std::filesystem::path("/media/ann/STICK"));
  EXPECT_EQ(d.size_bytes, kStickSectors * 512);
  EXPECT_TRUE(d.single_mbr_partition);
  EXPECT_EQ(d.verdict, DriveVerdict::ready);
}

TEST_F(Machine, NoUsbDiskGivesAnEmptyList) { EXPECT_TRUE(listed().empty()); }

TEST_F(Machine, AnUnmountedStickHasNoFileSystemAndNeedsFormatting) {
  add_stick("sdb", 16);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mount_path, std::nullopt);
  EXPECT_EQ(list[0].file_system, "");
  EXPECT_EQ(list[0].label, "");
  EXPECT_EQ(list[0].verdict, DriveVerdict::needs_format);
}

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
  machine.add_disk(
      {.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .removable = false, .udev = usb_disk_udev()});
  machine.add_partition("sdb", {.number = 1, .sectors = kStickSectors - 2048, .udev = fat32()});
  machine.mount(8, 17, "/media/ann/STICK", "vfat", "/dev/sdb1");
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "disk:1");
}

TEST_F(Machine, UsbFromTheSysfsAncestryWithoutUdev) {
  machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .usb_serial = "ANCESTOR7"});
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serial, "ANCESTOR7");
  EXPECT_FALSE(list[0].single_mbr_partition);
}

TEST_F(Machine, DiskNumbersFollowTheByteOrderOfNamesAndStopAt64) {
  // sda is disk 0; 70 sticks sdaa.. follow in byte order ("sdaa" < "sdab" < ... < "sdb").
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    names.push_back(fmt::format("sd{}{}", static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    machine.add_disk({.name = names[i],
                      .major = 65,
                      .minor = static_cast<std::uint32_t>(16 * i),
                      .sectors = 1000,
                      .udev = usb_disk_udev(names[i])});
  }
  auto list = listed();
  ASSERT_EQ(list.size(), 63u);  // disk numbers 1 to 63
  EXPECT_EQ(list.front().id, "disk:1");
  EXPECT_EQ(list.front().serial, "sdaa");
  EXPECT_EQ(list.back().id, "disk:63");
  EXPECT_EQ(list.back().serial, names[62]);
}

TEST_F(Machine, Names) {
  struct Case {
    std::string vendor, model;
    bool written;
    std::string name;
  };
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

TEST_F(Machine, TheFirstMountedPartitionIsTheVolume) {
  machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = kStickSectors, .udev = usb_disk_udev()});
  machine.add_partition("sdb", {.number = 1, .sectors = 1000000, .udev = fat32("FIRST")});
  machine.add_partition(
      "sdb", {.number = 2, .sectors = 1000000, .udev = {{"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "SECOND"}}});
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

TEST_F(Machine, TheKernelsPartitionListAndSysfsAloneListTheSame) {
  add_stick("sdb", 16, "/media/ann/STICK");
  // A one-sector partition is zero KiB in the kernel's list but still a partition.
  machine.add_partition("sdb", {.number = 2, .start = 100, .sectors = 1});
  // A disk whose name ends in a digit: its partitions are "...p1".
  machine.add_disk(
      {.name = "nvme1n1", .major = 259, .minor = 0, .sectors = kStickSectors, .udev = usb_disk_udev("N1")});
  machine.add_partition("nvme1n1", {.number = 1, .minor = 1, .sectors = kStickSectors - 2048, .udev = fat32("NV")});
  machine.mount(259, 1, "/media/ann/NV", "vfat", "/dev/nvme1n1p1");
  add_stick("sdc", 32, "/media/ann/OTHER");

  auto with_list = listed();
  ASSERT_EQ(with_list.size(), 3u);
  EXPECT_FALSE(with_list[1].single_mbr_partition);  // sdb: two partitions
  EXPECT_EQ(with_list[0].label, "NV");
  EXPECT_EQ(with_list[0].mount_path, std::filesystem::path("/media/ann/NV"));
  EXPECT_TRUE(with_list[2].single_mbr_partition);

  // A list older than the last disk: that disk is read from sysfs alone.
  const auto partitions = machine.root() / "proc" / "partitions";
  std::string text;
  {
    std::ifstream in(partitions);
    for (std::string line; std::getline(in, line);) {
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
  auto backend = drives();
  EXPECT_TRUE(backend.find_drive("disk:1"));
  for (auto id : {"disk:01", "disk: 1", "disk:1 ", "DISK:1", "disk:2"}) {
    auto found = backend.find_drive(id);
    ASSERT_FALSE(found) << id;
    EXPECT_TRUE(found.error().is(DriveError::Kind::gone)) << id;
  }
}

TEST_F(Machine, MountPath) {
  add_stick("sdb", 16, "/media/ann/STICK");
  add_stick("sdc", 32);
  auto backend = drives();
  EXPECT_EQ(backend.mount_path("disk:1"), std::filesystem::path("/media/ann/STICK"));
  // Listed, but with nothing mounted.
  EXPECT_EQ(backend.mount_path("disk:2").error(), DriveError::of(DriveError::Kind::gone));
  EXPECT_EQ(backend.mount_path("disk:3").error(), DriveError::of(DriveError::Kind::gone));
}

TEST_F(Machine, CleanSweepsTheMountedRoot) {
  add_stick("sdb", 16, box.path("volume").string());
  // Mounted outside /media: the stick's own removable flag still lists it.
  std::vector<std::pair<std::filesystem::path, bool>> swept;
  auto backend =
      drives(nullptr, [&](const std::filesystem::path& root, bool flag) -> std::expected<SweepCounts, std::error_code> {
        swept.emplace_back(root, flag);
        if (swept.size() == 2) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return SweepCounts{3, 1};
      });
  EXPECT_EQ(backend.clean_drive("disk:1", true), (SweepCounts{3, 1}));
  auto failed = backend.clean_drive("disk:1", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(DriveError::Kind::io));
  ASSERT_EQ(swept.size(), 2u);
  EXPECT_EQ(swept[0], std::make_pair(box.path("volume"), true));
  EXPECT_EQ(swept[1].second, false);
  EXPECT_TRUE(backend.clean_drive("disk:2", false).error().is(DriveError::Kind::gone));
}

TEST_F(Machine, OneOperationAtATimePerDisk) {
  add_stick("sdb", 16, "/media/ann/STICK");
  auto volumes = std::make_shared<ScriptedVolumes>();
  auto backend = drives(volumes, [](const std::filesystem::path&, bool) -> std::expected<SweepCounts, std::error_code> {
    return SweepCounts{};
  });
  {
    auto held = try_lock_disk("disk:1");
    ASSERT_TRUE(held);
    EXPECT_TRUE(backend.clean_drive("disk:1", false).error().is(DriveError::Kind::busy));
    EXPECT_TRUE(backend.eject_drive("disk:1").error().is(DriveError::Kind::busy));
    EXPECT_TRUE(volumes->calls.empty());
  }
  EXPECT_TRUE(backend.clean_drive("disk:1", false));
}

struct EjectCase {
  const char* what;
  std::deque<VolumeAnswer> unmount;
  VolumeAnswer power_off;
  bool ok;
  std::size_t waits;
  bool powered_off_asked;
};

class Eject : public Machine, public ::testing::WithParamInterface<EjectCase> {};

TEST_P(Eject, UnmountsRetryingWhileBusyThenPowersOff) {
  const EjectCase& c = GetParam();
  add_stick("sdb", 16, "/media/ann/STICK");
  auto volumes = std::make_shared<ScriptedVolumes>();
  volumes->unmount_answers = c.unmount;
  volumes->power_off_answer = c.power_off;
  auto result = drives(volumes).eject_drive("disk:1");
  EXPECT_EQ(result.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_TRUE(result.error().is(DriveError::Kind::busy));
  }
  auto sleeps = sleeper.sleeps;
  EXPECT_EQ(sleeps.size(), c.waits);
  for (auto s : sleeps) EXPECT_EQ(s, kUnmountRetryDelay);
  bool asked = !volumes->calls.empty() && volumes->calls.back() == "power_off sdb";
  EXPECT_EQ(asked, c.powered_off_asked);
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
      for (auto& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(Machine, EjectOfADriveWithNothingMountedIsGone) {
  add_stick("sdb", 16);
  auto volumes = std::make_shared<ScriptedVolumes>();
  EXPECT_TRUE(drives(volumes).eject_drive("disk:1").error().is(DriveError::Kind::gone));
  EXPECT_TRUE(drives(volumes).eject_drive("disk:9").error().is(DriveError::Kind::gone));
  EXPECT_TRUE(volumes->calls.empty());
}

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
