#pragma once
// The disk layer the installed programs use.
#include <memory>

#include "core/drive/disk_facts.hpp"

namespace tn::helper {

std::unique_ptr<drive::DiskFactsLayer> system_disk_layer();

}  // namespace tn::helper
