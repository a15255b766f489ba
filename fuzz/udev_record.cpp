// Feeds any bytes to the udev database reader and the "_ENC" decoder: they must never crash,
// and decoding never makes a text longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/drive/linux/system_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::drive::linux_disks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = parse_udev_record(text);
  for (const auto& [key, value] : record.properties) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\n') != std::string::npos) std::abort();
    if (decode_udev_escapes(value).size() > value.size()) std::abort();
  }
  (void)parse_device_number(text);
  return 0;
}
