#pragma once
// The drive operations of the desktop program. The implementation keeps no state: every operation
// starts from a fresh listing of the disks. All of them block; callers run them on the blocking
// pool (the USB load calls mount_path on its own thread).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive/drive_error.hpp"
#include "core/drive/drive_info.hpp"

namespace tn::drive {

class DriveBackend {
 public:
  virtual ~DriveBackend() = default;

  // The removable USB disks, in disk-number order.
  virtual std::expected<std::vector<DriveInfo>, DriveError> list_drives() = 0;
  // Formats the disk through the elevated drive helper; the new partition's size in bytes.
  virtual std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t disk_number, std::string serial,
                                                                      std::uint64_t size_bytes, std::string label,
                                                                      std::vector<std::string> skeleton) = 0;
  // The root of the drive's first mounted volume; the id is compared byte for byte.
  virtual std::expected<std::filesystem::path, DriveError> mount_path(std::string_view drive_id) = 0;
  virtual std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id, bool remove_non_designs) = 0;
  virtual std::expected<void, DriveError> eject_drive(std::string_view drive_id) = 0;
};

}  // namespace tn::drive
