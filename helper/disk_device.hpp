#pragma once
// What our diskpart does to the disk it selected, one script line at a time, behind a small
// interface: the installed program works on block devices (block_disk_device.hpp), tests on
// image files. The steps every device shares are here too.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/drive/disk_facts.hpp"
#include "core/drive/run_program.hpp"

namespace tn::helper {

// Runs a tool by its absolute path with an argument vector (word 0 is the program), `input` on its
// standard input.
using ToolRun = std::function<std::expected<drive::ProgramRun, std::error_code>(
    const std::filesystem::path&, std::span<const std::string>, std::string_view input)>;

// Where the one partition lies once it is made.
struct PartitionPlace {
  std::uint64_t sector_size = 512;
  std::uint64_t start_sector = 0;
  std::uint64_t sectors = 0;

  bool operator==(const PartitionPlace&) const = default;
};

// Failures are sentences for diskpart's output.
class DiskDevice {
 public:
  virtual ~DiskDevice() = default;
  // "attributes disk clear readonly noerr": lets the disk be written; a failure shows later, more
  // clearly, so none is reported.
  virtual void clear_read_only() = 0;
  // "clean": takes the disk's volumes off and zeroes its first and last MiB, which takes the MBR, a
  // GPT and its backup, and the start of any file system with them. `facts` are the disk's as
  // read right before; nothing is written unless the disk opened is the one they describe.
  virtual std::expected<void, std::string> clean(const drive::DiskFacts& facts) = 0;
  // "convert mbr" and "create partition primary": an MBR holding one FAT32 (LBA) partition at
  // 1 MiB, `size_mib` long or to the end of the disk; where it lies, read back from the disk.
  virtual std::expected<PartitionPlace, std::string> create_partition(std::optional<std::uint64_t> size_mib) = 0;
  // "format fs=fat32 quick label=...": FAT32 on that partition.
  virtual std::expected<void, std::string> format_fat32(const PartitionPlace& place, std::string_view label) = 0;
};

// The device of a disk our diskpart selected.
using DeviceOpener = std::function<std::unique_ptr<DiskDevice>(const drive::DiskFacts& facts, const ToolRun& run)>;

inline constexpr std::uint64_t kPartitionStart = 1 << 20;

// Runs a tool; none when it ran and succeeded, else why not (its last line of errors).
std::optional<std::string> run_tool(const ToolRun& run, const std::string& program, std::vector<std::string> arguments,
                                    std::string_view input = {});

// What sfdisk is given: an MBR ("dos") with one type-c partition at 1 MiB.
std::string partition_layout(std::optional<std::uint64_t> size_mib);

// The ranges "clean" zeroes: the first MiB, and the last one on a disk larger than 2 MiB
// (offset, length).
std::vector<std::pair<std::uint64_t, std::uint64_t>> clean_ranges(std::uint64_t disk_size);

// Writes zeros over a range of an open disk; false with errno set when that failed.
bool write_zeros(int fd, std::uint64_t offset, std::uint64_t length);

// The partition sfdisk wrote, from the first entry of the MBR on the open disk.
std::expected<PartitionPlace, std::string> read_first_partition(int fd, std::uint64_t sector_size);

}  // namespace tn::helper
