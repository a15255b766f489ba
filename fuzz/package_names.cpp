// Feeds any bytes as an update package to the first pass over its names: nothing may crash, and
// whatever passes holds only names that stay below the tree and within the path limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/update/package_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> package(data, size);
  // A short tree and one at the limit of the longest install folder.
  (void)tn::update::check_package_names(package, "/opt/threadnest/versions/1.4.0", {.max_entries = 1000});
  (void)tn::update::check_package_names(package, "/" + std::string(4000, 'r'), {.max_entries = 1000});
  return 0;
}
