#pragma once
// The little the format path needs to know of one whole disk, behind a narrow seam: the drive
// helper and our diskpart ask it, the program's disk layer answers (sysfs, the udev database,
// mountinfo and the system disks), and tests answer it with image files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/drive/drive_error.hpp"

namespace tn::drive {

struct DiskFacts {
  std::string serial;
  std::uint64_t size_bytes = 0;
  bool usb = false;
  // The removable-media flag, or any mounted volume of the disk on removable media.
  bool removable = false;
  // The disk backs /, /boot, /home, the user's home, swap, ... (through partitions, dm and md).
  bool system_disk = false;
  // The block device (/dev/sdb); in tests an image file.
  std::filesystem::path device;
  // Mount points of the disk's mounted partitions; they are unmounted before the disk is cleaned.
  std::vector<std::filesystem::path> mounts;
  // The kernel's sequence number of the disk (diskseq): another disk under the same number has
  // another one, however alike the two are. 0 when the kernel gives none.
  std::uint64_t sequence = 0;

  bool operator==(const DiskFacts&) const = default;
};

class DiskFactsLayer {
 public:
  virtual ~DiskFactsLayer() = default;
  // Disk N as the listing numbers it; `gone` when there is none or it cannot be described.
  virtual std::expected<DiskFacts, DriveError> describe_disk(std::uint32_t disk) = 0;
};

}  // namespace tn::drive
