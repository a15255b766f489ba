#pragma once
// Readers of the kernel's and udev's text files that describe block devices and mounts:
// /proc/self/mountinfo, /proc/swaps, /proc/partitions and the udev database (/run/udev/data/b<major>:<minor>).
// Pure functions of the text; a line that cannot be read is skipped.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::drive::linux_disks {

// A block device's numbers, as the kernel writes them ("8:17").
struct DeviceNumber {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  auto operator<=>(const DeviceNumber&) const = default;
};

// "8:17" (white space around it allowed); none for anything else.
std::optional<DeviceNumber> parse_device_number(std::string_view text);

struct MountEntry {
  DeviceNumber device;
  std::string root;         // the folder of the file system that is mounted, "/" for the whole
  std::string mount_point;  // where it is mounted
  std::string fs_type;
  std::string source;         // "/dev/sdb1", "tmpfs", ...
  std::string super_options;  // the file system's own options, as the kernel writes them
};

// The kernel writes space, tab, newline and backslash in paths as a backslash and three octal
// digits; everything else stays as it is.
std::string decode_octal_escapes(std::string_view text);

// The lines of a mountinfo file, in file order.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The folders an overlay file system is made of (its lower layers, the upper layer and the work
// folder), from its options as mountinfo writes them; empty for any other options.
std::vector<std::string> overlay_layers(std::string_view super_options);

struct SwapEntry {
  std::string file_name;  // a device node or a swap file
  std::string type;       // "partition" or "file"
};

// The entries of /proc/swaps (its heading line is skipped).
std::vector<SwapEntry> parse_swaps(std::string_view text);

// A block device as the kernel lists it in /proc/partitions: whole disks and partitions alike.
struct KernelBlock {
  DeviceNumber device;
  std::uint64_t blocks = 0;  // 1 KiB units
  std::string name;          // "sdb1"

  bool operator==(const KernelBlock&) const = default;
};

// The lines of /proc/partitions ("major minor #blocks name"), in file order; the heading and
// blank lines are skipped.
std::vector<KernelBlock> parse_partitions(std::string_view text);

// One record of the udev database: its "E:" properties.
struct UdevRecord {
  std::map<std::string, std::string, std::less<>> properties;

  // The property's value; empty when absent.
  std::string_view get(std::string_view key) const;
  bool has(std::string_view key) const { return properties.contains(key); }
};

UdevRecord parse_udev_record(std::string_view text);

// udev's "_ENC" values write unsafe bytes as "\x" and two hexadecimal digits.
std::string decode_udev_escapes(std::string_view text);

}  // namespace tn::drive::linux_disks
