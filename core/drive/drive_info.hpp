#pragma once
// What the program knows of one removable USB disk, and the verdict on whether it can take a load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tn::drive {

// How many physical disks a drive id can name: "disk:0" to "disk:63".
inline constexpr std::uint32_t kMaxDisks = 64;

enum class DriveVerdict : std::uint8_t { ready, needs_format, too_large };

std::string_view verdict_text(DriveVerdict verdict);

// The verdict for a disk: FAT32 (ASCII case ignored) on a single MBR partition is ready up to
// `fat32_setup_bytes` and too large above it; anything else needs formatting.
DriveVerdict drive_verdict(std::string_view file_system, bool single_mbr_partition, std::uint64_t size_bytes,
                           std::uint64_t fat32_setup_bytes);

// "disk:" followed by the number without sign or leading zeros.
std::string drive_id(std::uint32_t disk_number);

struct DriveInfo {
  std::string id;
  std::string name;
  std::string serial;
  std::string file_system;
  std::string label;
  std::optional<std::filesystem::path> mount_path;
  std::uint64_t size_bytes = 0;
  std::uint32_t disk_number = 0;
  bool single_mbr_partition = false;
  DriveVerdict verdict = DriveVerdict::needs_format;

  bool operator==(const DriveInfo&) const = default;
};

// What a drive sweep removed and could not remove.
struct SweepCounts {
  std::uint32_t removed = 0;
  std::uint32_t failed = 0;

  bool operator==(const SweepCounts&) const = default;
};

}  // namespace tn::drive
