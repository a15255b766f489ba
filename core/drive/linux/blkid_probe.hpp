#pragma once
// What libblkid reads from a device node (or a disk image) when the udev database has nothing:
// the partition table and a file system's type, version and label.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tn::drive::linux_disks {

struct ProbedPartition {
  std::uint32_t number = 0;
  std::uint64_t start_bytes = 0;
  std::uint64_t size_bytes = 0;
};

struct ProbedTable {
  std::string type;  // "dos", "gpt", ...
  std::vector<ProbedPartition> partitions;
};

struct ProbedFileSystem {
  std::string type;  // "vfat", "exfat", ...
  std::string version;
  std::string label;
};

// The partition table of the node; none when it cannot be opened or holds none.
std::optional<ProbedTable> probe_partition_table(const std::filesystem::path& node);

// The file system `size_bytes` long at `offset_bytes` into the node (0 and 0: the whole node).
std::optional<ProbedFileSystem> probe_file_system(const std::filesystem::path& node, std::uint64_t offset_bytes = 0,
                                                  std::uint64_t size_bytes = 0);

}  // namespace tn::drive::linux_disks
