#pragma once
// The installed programs' disk device: a block device (/dev/sdb), worked on with blockdev, umount,
// sfdisk, udevadm and mkfs.fat run by absolute path, and our own writes of zeros.
#include <memory>

#include "helper/disk_device.hpp"

namespace tn::helper {

std::unique_ptr<DiskDevice> open_block_disk_device(const drive::DiskFacts& facts, const ToolRun& run);

}  // namespace tn::helper
