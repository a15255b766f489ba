#pragma once
// The whole disks of the machine as sysfs and the udev database describe them, read under a root
// folder ("/" in the program, a fixture tree in tests). Nothing here writes, mounts or starts a
// process; a file that cannot be read leaves its part out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive/linux/system_files.hpp"

namespace tn::drive::linux_disks {

// A disk's number is the kernel's own index of it, read from its name: the kernel gives each new
// disk the lowest index no attached disk of its kind holds and keeps it until the disk goes, so
// the number names one disk for as long as it stays attached, whatever else comes or goes, and
// every program reading /sys/block finds the same number without asking anyone. SCSI disks (every
// USB stick and card reader: "sda" is 0, "sdz" 25, "sdaa" 26) take 0 to 55 and MMC cards ("mmcblk0",
// on a USB card reader of their own) 56 to 63. Other disks (NVMe, virtio, ...) are never on USB
// and have no number. A number freed by an unplugged disk may be taken by the next one: its
// sequence number (diskseq) tells them apart.
inline constexpr std::uint32_t kScsiDisks = 56;
std::optional<std::uint32_t> disk_number_of(std::string_view name);
// The name that has that number; none above 63.
std::optional<std::string> disk_name_of(std::uint32_t number);

struct NumberedDisk {
  std::uint32_t number = 0;
  std::string name;
};
// The whole disks under <root>/sys/block that have a number, by number.
std::vector<NumberedDisk> numbered_disks(const std::filesystem::path& root);
// Virtual devices (loop, ram, zram, sr, dm-, md, nbd) are never disks.
bool is_virtual_block_name(std::string_view name);

struct PartitionDescription {
  std::string name;  // "sdb1"; empty for a partition only libblkid found
  std::uint32_t number = 0;
  std::uint64_t start_bytes = 0;
  // From the kernel's list in whole KiB (an odd last sector not counted), else exact from sysfs
  // or libblkid; what reads the partition itself asks sysfs again.
  std::uint64_t size_bytes = 0;
  std::optional<DeviceNumber> device;
};

// What the program reads about one whole disk.
struct DiskDescription {
  std::string name;  // "sdb"
  std::string vendor;
  std::string product;
  std::string serial;
  std::uint64_t size_bytes = 0;
  std::uint32_t disk_number = 0;
  // The kernel's sequence number of the disk (diskseq): given to each disk as it appears and
  // never given twice during a boot; 0 when the kernel does not tell it.
  std::uint64_t sequence = 0;
  bool usb = false;
  bool removable_media = false;
  std::string table_type;                        // "dos" (MBR), "gpt" or empty
  std::vector<PartitionDescription> partitions;  // those of non-zero size, by number
  std::optional<DeviceNumber> device;
  bool system_hint = false;  // udev marks it as part of the system (UDISKS_SYSTEM=1)

  bool single_mbr_partition() const { return table_type == "dos" && partitions.size() == 1; }
};

// What one listing reads once for all its disks: the mount table, the kernel's list of block
// devices (/proc/partitions) and the folder of the udev database. Made afresh for each listing,
// so that nothing read stays beyond it.
class BlockFiles {
 public:
  explicit BlockFiles(std::filesystem::path root);
  ~BlockFiles();
  BlockFiles(const BlockFiles&) = delete;
  BlockFiles& operator=(const BlockFiles&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<MountEntry>& mounts() const { return mounts_; }
  // The udev database record of a device; empty when there is none.
  UdevRecord udev_record(DeviceNumber device) const;
  // The kernel's entry for a block device; none when it is not listed or the list was unreadable.
  const KernelBlock* kernel_block(std::string_view name) const;
  // The kernel's partitions of a whole disk, by name; none when the disk itself is not listed
  // (a disk newer than the list, or no list), so that the caller asks sysfs instead.
  std::optional<std::vector<const KernelBlock*>> kernel_partitions(std::string_view disk) const;
  // The disk's folder below <root>/sys/block, opened; -1 when it is not there. The caller closes it.
  int open_disk_folder(std::string_view name) const;

 private:
  std::filesystem::path root_;
  std::vector<MountEntry> mounts_;
  std::vector<KernelBlock> blocks_;  // by name
  int udev_folder_ = -1;
  int block_folder_ = -1;
};

// The sequence number of the disk <root>/sys/block/<name> (0 when the kernel gives none); none
// when no such disk is attached.
std::optional<std::uint64_t> attached_disk_sequence(const std::filesystem::path& root, std::string_view name);

// The name the kernel gives partition `number` of a disk: "sdb1", and "mmcblk0p1" after a digit.
std::string partition_name(std::string_view disk, std::uint32_t number);

// The description of <root>/sys/block/<name>; none when it is not there.
std::optional<DiskDescription> describe_disk(const BlockFiles& files, std::string_view name, std::uint32_t disk_number);

// A file's contents with white space trimmed at both ends; none when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& file);
// A whole file; none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// The volume of a disk: its first mounted partition (lowest number), else the whole disk when
// it is mounted itself.
struct Volume {
  std::string device_name;  // "sdb1"
  std::filesystem::path mount_point;
  std::string file_system;  // "FAT32", "FAT", "exFAT", "NTFS" or the type as udev gives it
  std::string label;
  bool removable = false;  // mounted where the desktop mounts removable media
};

std::optional<Volume> disk_volume(const BlockFiles& files, const DiskDescription& disk);

// Every mounted device of the disk (partitions by number, then the disk itself), each once.
std::vector<std::string> mounted_devices(const DiskDescription& disk, const std::vector<MountEntry>& mounts);

// Every place where the disk or one of its partitions is mounted, the latest mount first so that
// one mounted on top of another comes off before it.
std::vector<std::filesystem::path> disk_mount_points(const DiskDescription& disk,
                                                     const std::vector<MountEntry>& mounts);

// True when any mounted volume of the disk (not only the first) sits where the desktop mounts
// removable media and neither the disk nor the volume is marked as the system's.
bool any_removable_volume(const BlockFiles& files, const DiskDescription& disk);

// The mount table's entries of the disk and its partitions, in table order.
std::vector<MountEntry> disk_mounts(const DiskDescription& disk, const std::vector<MountEntry>& mounts);

// The file system's name as the page shows it: vfat with version FAT32 is "FAT32".
std::string file_system_name(std::string_view type, std::string_view version);

}  // namespace tn::drive::linux_disks
