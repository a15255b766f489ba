/*
 * Steps shared by every DiskDevice. run_tool wraps a ToolRun call and turns a failure into one
 * sentence. partition_layout writes sfdisk's script. The block device's clean zeroes each range
 * from clean_ranges with write_zeros. Its create_partition hands partition_layout to sfdisk, then
 * calls read_first_partition to read the MBR back and check that the partition starts at 1 MiB.
 */
#include "helper/disk_device.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tn::helper {

namespace {

// Never written: its pages stay the kernel's shared zero page, so nothing is filled to write zeros.
char zero_mebibyte[kPartitionStart];

}  // namespace

std::optional<std::string> run_tool(const ToolRun& run, const std::string& program, std::vector<std::string> arguments,
                                    std::string_view input) {
  // ToolRun expects word 0 to be the program itself.
  arguments.insert(arguments.begin(), program);
  auto ran = run(program, arguments, input);
  if (!ran) return fmt::format("{} could not be started: {}", program, ran.error().message());
  if (ran->exit_code == 0) return std::nullopt;
  std::string why = ran->errors;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
  return fmt::format("{} failed ({}): {}", program, ran->exit_code, why);
}

std::string partition_layout(std::optional<std::uint64_t> size_mib) {
  // size_mib 100 gives "size=100MiB"; without a size, sfdisk runs the partition to the end of the
  // disk.
  if (size_mib) return fmt::format("label: dos\nstart=1MiB, size={}MiB, type=c\n", *size_mib);
  return "label: dos\nstart=1MiB, type=c\n";
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> clean_ranges(std::uint64_t disk_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, std::min(disk_size, kPartitionStart)}};
  // Only above 2 MiB, so the two ranges never overlap: a 3 MiB disk gets (0, 1 MiB) and (2 MiB, 1
  // MiB).
  if (disk_size > 2 * kPartitionStart) ranges.emplace_back(disk_size - kPartitionStart, kPartitionStart);
  return ranges;
}

bool write_zeros(int fd, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, zero_mebibyte,
                               static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sizeof zero_mebibyte)),
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Setting EIO gives the caller's strerror a reason and keeps the loop from spinning.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::expected<PartitionPlace, std::string> read_first_partition(int fd, std::uint64_t sector_size) {
  unsigned char mbr[512];
  const bool read = ::pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
  auto le32 = [&](std::size_t at) {
    return std::uint64_t{mbr[at]} | (std::uint64_t{mbr[at + 1]} << 8) | (std::uint64_t{mbr[at + 2]} << 16) |
           (std::uint64_t{mbr[at + 3]} << 24);
  };
  // 0x55 0xAA is the MBR signature; the first entry sits at 0x1BE, and its type byte must be 0x0C,
  // the type=c given to sfdisk.
  if (!read || sector_size == 0 || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[0x1BE + 4] != 0x0C) {
    return std::unexpected("The new partition could not be read back.");
  }
  PartitionPlace place{sector_size, le32(0x1BE + 8), le32(0x1BE + 12)};
  // With 512-byte sectors the start must be 2048; with 4096-byte sectors it must be 256.
  if (place.start_sector * place.sector_size != kPartitionStart || place.sectors == 0) {
    return std::unexpected("The new partition is not at 1 MiB.");
  }
  return place;
}

}  // namespace tn::helper
