/*
 * Reads a device node's partition table, or a file system's type, version and label, through
 * libblkid without asking udev. Each public function builds a Probe, which opens the node
 * read-only and binds a libblkid probe to a byte range of it. It then enables exactly one probing
 * chain, partitions or superblocks, before reading results. The probe and the descriptor are
 * released when the Probe leaves scope. A failure to open or bind the node, or to find a table or
 * a type, yields std::nullopt.
 */
#include "core/drive/linux/blkid_probe.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

namespace tn::drive::linux_disks {
namespace {

// The node opened read-only with a probe over it; both released together.
class Probe {
 public:
  // On any failure get() returns null. An unopened node leaves probe_ null, and a failed
  // set_device frees the probe at once while fd_ stays open for the destructor to close. An offset
  // and size of 0 and 0 bind the whole node.
  Probe(const std::filesystem::path& node, std::uint64_t offset, std::uint64_t size) {
    fd_ = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;
    probe_ = blkid_new_probe();
    if (probe_ == nullptr) return;
    if (blkid_probe_set_device(probe_, fd_, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(size)) != 0) {
      blkid_free_probe(probe_);
      probe_ = nullptr;
    }
  }
  ~Probe() {
    if (probe_ != nullptr) blkid_free_probe(probe_);
    if (fd_ >= 0) ::close(fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  blkid_probe get() const { return probe_; }

  // Returns a value found by the last safeprobe, or empty text when there is none. Trailing NULs
  // are stripped because the reported length may count the terminator: "vfat" with length 5
  // becomes "vfat".
  std::string value(const char* name) const {
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe_, name, &data, &length) != 0 || data == nullptr) return {};
    std::string text(data, length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

 private:
  int fd_ = -1;
  blkid_probe probe_ = nullptr;
};

}  // namespace

std::optional<ProbedTable> probe_partition_table(const std::filesystem::path& node) {
  Probe probe(node, 0, 0);
  if (probe.get() == nullptr) return std::nullopt;
  // Only the partitions chain runs, so superblocks are not probed as well;
  // blkid_probe_get_partitions does the probing itself.
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  if (list == nullptr) return std::nullopt;
  blkid_parttable table = blkid_partlist_get_table(list);
  if (table == nullptr) return std::nullopt;
  ProbedTable out;
  if (const char* type = blkid_parttable_get_type(table)) out.type = type;
  int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    if (part == nullptr) continue;
    blkid_loff_t start = blkid_partition_get_start(part);
    blkid_loff_t size = blkid_partition_get_size(part);
    int number = blkid_partition_get_partno(part);
    // Negative values mark entries libblkid could not place; they are skipped rather than cast to
    // huge unsigned numbers.
    if (start < 0 || size < 0 || number < 0) continue;
    // libblkid gives start and size in 512-byte sectors: a start of 2048 becomes 1048576 bytes.
    out.partitions.push_back(ProbedPartition{static_cast<std::uint32_t>(number),
                                             static_cast<std::uint64_t>(start) * 512,
                                             static_cast<std::uint64_t>(size) * 512});
  }
  return out;
}

std::optional<ProbedFileSystem> probe_file_system(const std::filesystem::path& node, std::uint64_t offset_bytes,
                                                  std::uint64_t size_bytes) {
  Probe probe(node, offset_bytes, size_bytes);
  if (probe.get() == nullptr) return std::nullopt;
  blkid_probe_enable_partitions(probe.get(), 0);
  blkid_probe_enable_superblocks(probe.get(), 1);
  // Only type, version and label are asked of the superblock chain, which are the three values
  // read below.
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL);
  // A nonzero result covers both nothing found and an error or ambiguous result; either way no
  // file system is reported.
  if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
  ProbedFileSystem out{probe.value("TYPE"), probe.value("VERSION"), probe.value("LABEL")};
  // A probe that succeeds without a TYPE value still counts as finding nothing.
  if (out.type.empty()) return std::nullopt;
  return out;
}

}  // namespace tn::drive::linux_disks
