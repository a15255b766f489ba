#pragma once
// A machine's disks as files under a fixture root: sysfs (devices, /sys/block, /sys/class/block,
// /sys/dev/block), the kernel's /proc/partitions, the udev database, /proc/self/mountinfo and
// /proc/swaps.
//
//   DiskFixture machine(box.root());
//   machine.add_disk({.name = "sdb", .major = 8, .minor = 16, .sectors = 62521344});
//   machine.add_partition("sdb", {.number = 1, .sectors = 62519296, .udev = {{"ID_FS_TYPE", "vfat"}}});
//   machine.mount(8, 17, "/media/ann/STICK");
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tn::test {

struct FixtureDisk {
  std::string name;
  std::uint32_t major = 8;
  std::uint32_t minor = 0;
  std::uint64_t sectors = 0;
  enum class Bus { usb, pci, ata, virtual_device } bus = Bus::usb;
  bool removable = true;
  std::string vendor = "ACME";
  std::string model = "Flash Disk";
  bool write_vendor = true;  // false: no sysfs vendor and model files
  // udev properties of the whole disk; no database record at all when empty.
  std::map<std::string, std::string> udev;
  // Written into the USB device's folder when on USB.
  std::string usb_serial;
  // The kernel's sequence number; 0: the next one of this machine, as the kernel counts.
  std::uint64_t diskseq = 0;
};

struct FixturePartition {
  std::uint32_t number = 1;
  std::uint32_t minor = 0;  // the disk's minor + number when 0
  std::uint64_t start = 2048;
  std::uint64_t sectors = 0;
  std::map<std::string, std::string> udev;
};

class DiskFixture {
 public:
  explicit DiskFixture(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Returns the disk's sequence number.
  std::uint64_t add_disk(const FixtureDisk& disk);
  // Unplugs a disk: its partitions, mounts and udev records go with it.
  void remove_disk(const std::string& name);
  // The partition's name is the disk's name with the number ("p" between them after a digit).
  std::string add_partition(const std::string& disk, FixturePartition partition);
  // A device-mapper or md device built on `members` (block names).
  void add_stacked(const std::string& name, std::uint32_t major, std::uint32_t minor,
                   const std::vector<std::string>& members, const std::string& dm_name = {});
  void add_loop(const std::string& name, std::uint32_t major, std::uint32_t minor, const std::string& backing_file);

  void mount(std::uint32_t major, std::uint32_t minor, const std::string& mount_point,
             const std::string& fs_type = "vfat", const std::string& source = {}, const std::string& fs_root = "/",
             const std::string& super_options = "rw");
  void add_swap(const std::string& file_name, const std::string& type = "partition");
  // A whole mountinfo text as given (for odd lines).
  void write_mountinfo_text(const std::string& text);

 private:
  struct Device {
    std::filesystem::path folder;  // under <root>/sys/devices
    std::uint32_t major, minor;
    std::string disk;  // the whole disk's name, for a partition
  };
  struct MountLine {
    std::uint32_t major, minor;
    std::string text;
  };
  void link_block(const std::string& name, const Device& device, bool whole_disk, std::uint64_t sectors);
  void write_udev(std::uint32_t major, std::uint32_t minor, const std::map<std::string, std::string>& properties);
  void write_mounts();
  void write_swaps();
  void write_partitions();

  std::filesystem::path root_;
  std::map<std::string, Device> devices_;
  std::vector<MountLine> mount_lines_;
  std::vector<std::string> swap_lines_;
  std::vector<std::pair<std::string, std::string>> partition_lines_;  // device name, line
  int next_host_ = 1;
  int next_mount_id_ = 20;
  std::uint64_t next_diskseq_ = 1;
};

// Writes a file, making its folders.
void write_fixture_file(const std::filesystem::path& path, const std::string& text);

}  // namespace tn::test
