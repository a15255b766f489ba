#pragma once
// The two programs' process-level entries, over a disk layer handed in: the installed programs
// pass the system's (system_disk_layer.hpp), tests pass image files.
#include <memory>

#include "core/drive/disk_facts.hpp"

namespace tn::helper {

int drive_helper_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks);
int diskpart_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks);

}  // namespace tn::helper
