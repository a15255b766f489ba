#pragma once
// The drive helper's one operation: check that disk N is still the USB disk the user chose and
// have our diskpart turn it into one FAT32 partition. The helper mounts nothing: once it reports
// success, the desktop program has the new volume mounted for the user and makes the profile's
// folders there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive/disk_facts.hpp"
#include "core/drive/drive_error.hpp"
#include "core/drive/run_program.hpp"

namespace tn::helper {

// What the format reaches outside itself; the program fills it with the real disk layer.
struct FormatWorld {
  drive::DiskFactsLayer* disks = nullptr;
  // The helper's own folder: our diskpart is looked for there first.
  std::filesystem::path own_folder;
  // The private script folder is made inside (root's /run in the program).
  std::filesystem::path script_parent;
  std::uint64_t fat32_setup_bytes = 0;
  // Runs a tool; the program's is run_program.
  std::function<std::expected<drive::ProgramRun, std::error_code>(const std::filesystem::path&,
                                                                  std::span<const std::string>)>
      run;
};

// Finds a tool by file name: in `own_folder`, then in the absolute folders of PATH (never the
// working folder). None when it is in neither.
std::optional<std::filesystem::path> find_tool(std::string_view name, const std::filesystem::path& own_folder);

// The partition size in bytes and the "size=" value in MiB (none: the partition fills the disk).
struct PartitionPlan {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> size_mib;
};
PartitionPlan plan_partition(std::uint64_t disk_size, std::uint64_t fat32_setup_bytes);

// `sequence` is the kernel's sequence number of the disk the caller saw (none: not given); another
// disk under the number answers `changed`, as another serial or size does. Our diskpart is given
// the disk's sequence number to check again before it cleans.
std::expected<std::uint64_t, drive::DriveError> format_disk(FormatWorld& world, std::uint32_t disk,
                                                            std::string_view serial, std::uint64_t size,
                                                            std::string_view label,
                                                            std::optional<std::uint64_t> sequence);

}  // namespace tn::helper
