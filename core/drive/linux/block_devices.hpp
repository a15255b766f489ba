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

// Whole-disk names under <root>/sys/block that can be drive numbers, in byte order: the disk
// number is the index. Virtual devices (loop, ram, zram, sr, dm-, md, nbd) are left out.
std::vector<std::string> disk_names(const std::filesystem::path& root);
bool is_virtual_block_name(std::string_view name);

struct PartitionDescription {
  std::string name;  // "sdb1"; empty for a partition only libblkid found
  std::uint32_t number = 0;
  std::uint64_t start_bytes = 0;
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
  bool usb = false;
  bool removable_media = false;
  std::string table_type;                        // "dos" (MBR), "gpt" or empty
  std::vector<PartitionDescription> partitions;  // those of non-zero size, by number
  std::optional<DeviceNumber> device;
  bool system_hint = false;  // udev marks it as part of the system (UDISKS_SYSTEM=1)

  bool single_mbr_partition() const { return table_type == "dos" && partitions.size() == 1; }
};

// The description of <root>/sys/block/<name>; none when it is not there.
std::optional<DiskDescription> describe_disk(const std::filesystem::path& root, std::string_view name,
                                             std::uint32_t disk_number);

// The udev database record of a device; empty when there is none.
UdevRecord udev_record(const std::filesystem::path& root, DeviceNumber device);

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

std::optional<Volume> disk_volume(const std::filesystem::path& root, const DiskDescription& disk,
                                  const std::vector<MountEntry>& mounts);

// Every mounted device of the disk (partitions by number, then the disk itself), each once.
std::vector<std::string> mounted_devices(const DiskDescription& disk, const std::vector<MountEntry>& mounts);

// Every place where the disk or one of its partitions is mounted, the latest mount first so that
// one mounted on top of another comes off before it.
std::vector<std::filesystem::path> disk_mount_points(const DiskDescription& disk,
                                                     const std::vector<MountEntry>& mounts);

// True when any mounted volume of the disk (not only the first) sits where the desktop mounts
// removable media and neither the disk nor the volume is marked as the system's.
bool any_removable_volume(const std::filesystem::path& root, const DiskDescription& disk,
                          const std::vector<MountEntry>& mounts);

// The file system's name as the page shows it: vfat with version FAT32 is "FAT32".
std::string file_system_name(std::string_view type, std::string_view version);

}  // namespace tn::drive::linux_disks
