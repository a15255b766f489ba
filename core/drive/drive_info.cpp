/*
 * Names a drive verdict, decides it from file system, partition layout and size, and builds the
 * "disk:N" id.
 */
#include "core/drive/drive_info.hpp"

#include "core/text/ascii.hpp"

namespace tn::drive {

std::string_view verdict_text(DriveVerdict verdict) {
  switch (verdict) {
    case DriveVerdict::ready: return "ready";
    case DriveVerdict::too_large: return "too_large";
    case DriveVerdict::needs_format: break;
  }
  return "needs_format";
}

DriveVerdict drive_verdict(std::string_view file_system, bool single_mbr_partition, std::uint64_t size_bytes,
                           std::uint64_t fat32_setup_bytes) {
  const bool fat32 = text::equal_ignoring_ascii_case(file_system, "fat32");
  if (fat32 && single_mbr_partition) {
    // With a 32 GiB setup limit, a 64 GiB single-partition FAT32 disk is too_large, and one of
    // exactly 32 GiB is ready.
    return size_bytes > fat32_setup_bytes ? DriveVerdict::too_large : DriveVerdict::ready;
  }
  return DriveVerdict::needs_format;
}

std::string drive_id(std::uint32_t disk_number) { return "disk:" + std::to_string(disk_number); }

}  // namespace tn::drive
