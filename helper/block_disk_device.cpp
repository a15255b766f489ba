#include "helper/block_disk_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

// Since Linux 5.15; older headers lack it, and older kernels answer ENOTTY.
#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace tn::helper {

namespace {

class BlockDiskDevice final : public DiskDevice {
 public:
  BlockDiskDevice(drive::DiskFacts facts, ToolRun run) : facts_(std::move(facts)), run_(std::move(run)) {}

  void clear_read_only() override { run_tool(run_, "/usr/sbin/blockdev", {"--setrw", facts_.device.string()}); }

  std::expected<void, std::string> clean(const drive::DiskFacts& facts) override {
    for (const auto& mount : facts.mounts) {
      if (run_tool(run_, "/usr/bin/umount", {mount.string()})) {
        return std::unexpected(fmt::format("The volume at {} is in use.", mount.string()));
      }
    }
    // O_EXCL on a block device fails while anything still holds the disk open or mounted.
    const int fd = ::open(facts.device.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_EXCL);
    if (fd < 0) return std::unexpected(fmt::format("The disk could not be opened: {}", std::strerror(errno)));
    // The node may name another disk than the one just checked, if the stick was swapped in
    // between: what is open now tells its own sequence number.
    std::uint64_t sequence = 0;
    if (facts.sequence != 0 && ::ioctl(fd, BLKGETDISKSEQ, &sequence) == 0 && sequence != facts.sequence) {
      ::close(fd);
      return std::unexpected("The disk is not the one that was chosen.");
    }
    bool good = true;
    for (const auto& [offset, length] : clean_ranges(facts.size_bytes)) good = good && write_zeros(fd, offset, length);
    // No fsync here: sfdisk and mkfs.fat write through the same cache after us and flush the
    // disk when they end.
    const int error = errno;
    ::close(fd);
    if (!good) return std::unexpected(fmt::format("The disk could not be cleaned: {}", std::strerror(error)));
    return {};
  }

  std::expected<PartitionPlace, std::string> create_partition(std::optional<std::uint64_t> size_mib) override {
    if (auto failed = run_tool(run_, "/usr/sbin/sfdisk",
                               {"--wipe", "always", "--wipe-partitions", "always", facts_.device.string()},
                               partition_layout(size_mib))) {
      return std::unexpected(*failed);
    }
    const int fd = ::open(facts_.device.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected("The new partition could not be read back.");
    int logical = 0;
    if (::ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) logical = 0;
    auto place = read_first_partition(fd, static_cast<std::uint64_t>(logical));
    ::close(fd);
    return place;
  }

  std::expected<void, std::string> format_fat32(const PartitionPlace& place, std::string_view label) override {
    // The partition's node appears once udev has handled the new table.
    run_tool(run_, "/usr/bin/udevadm", {"settle"});
    if (auto failed = run_tool(run_, "/usr/sbin/mkfs.fat",
                               {"-F", "32", "-n", std::string(label), "-S", std::to_string(place.sector_size),
                                partition_node().string()})) {
      return std::unexpected(*failed);
    }
    return {};
  }

 private:
  // The kernel names the first partition of sdb "sdb1" and of mmcblk0 "mmcblk0p1".
  std::filesystem::path partition_node() const {
    std::string name = facts_.device.string();
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
    return name + "1";
  }

  drive::DiskFacts facts_;
  ToolRun run_;
};

}  // namespace

std::unique_ptr<DiskDevice> open_block_disk_device(const drive::DiskFacts& facts, const ToolRun& run) {
  return std::make_unique<BlockDiskDevice>(facts, run);
}

}  // namespace tn::helper
