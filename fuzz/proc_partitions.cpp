// Feeds any bytes to the /proc/partitions reader: it must never crash, and every entry has a name
// without blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/drive/linux/system_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::drive::linux_disks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& block : parse_partitions(text)) {
    if (block.name.empty() || block.name.find_first_of(" \t\n") != std::string::npos) std::abort();
  }
  return 0;
}
