#pragma once
// The two programs' process-level entries, over a disk layer (and for our diskpart a disk
// device) handed in: the installed programs pass the system's (system_disk_layer.hpp,
// block_disk_device.hpp), tests pass image files.
#include <memory>

#include "core/drive/disk_facts.hpp"
#include "helper/disk_device.hpp"

namespace tn::helper {

int drive_helper_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks);
int diskpart_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks, DeviceOpener open_device);

}  // namespace tn::helper
