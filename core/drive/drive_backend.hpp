#pragma once
// The drive operations of the desktop program. Every operation starts from a fresh listing of the
// disks; the only thing kept between calls is which disk each id named in the last listing given
// to the page, so that an id whose disk was unplugged stays `gone` even when another disk takes
// its number, until the page lists the drives again. All of them block; callers run them on the
// blocking pool (the USB load calls mount_path on its own thread).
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

  // The removable USB disks, in disk-number order: the listing given to the page, whose ids the
  // other operations then accept.
  virtual std::expected<std::vector<DriveInfo>, DriveError> list_drives() = 0;
  // Formats the disk through the elevated drive helper; the new partition's size in bytes.
  virtual std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t disk_number, std::string serial,
                                                                      std::uint64_t size_bytes, std::string label,
                                                                      std::vector<std::string> skeleton) = 0;
  // The root of the drive's first mounted volume; the id is compared byte for byte.
  virtual std::expected<std::filesystem::path, DriveError> mount_path(std::string_view drive_id) = 0;
  virtual std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id, bool remove_non_designs) = 0;
  virtual std::expected<void, DriveError> eject_drive(std::string_view drive_id) = 0;
  // The drive under the id from a fresh listing, while it is the very disk the last listing given
  // to the page showed under it; `gone` otherwise. The operations above check it themselves; work
  // that reaches the drive otherwise (the plan and the load) asks here, which leaves what the page
  // was shown as it was.
  virtual std::expected<DriveInfo, DriveError> find_drive(std::string_view drive_id) = 0;
};

}  // namespace tn::drive
