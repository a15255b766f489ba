#include "core/drive/drive_info.hpp"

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
  constexpr std::string_view kFat32 = "fat32";
  bool fat32 = file_system.size() == kFat32.size();
  for (std::size_t i = 0; fat32 && i < kFat32.size(); ++i) {
    char c = file_system[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    fat32 = c == kFat32[i];
  }
  if (fat32 && single_mbr_partition) {
    return size_bytes > fat32_setup_bytes ? DriveVerdict::too_large : DriveVerdict::ready;
  }
  return DriveVerdict::needs_format;
}

std::string drive_id(std::uint32_t disk_number) { return "disk:" + std::to_string(disk_number); }

}  // namespace tn::drive
