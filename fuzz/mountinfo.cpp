// Feeds any bytes to the mountinfo reader and to the reader of an overlay's options: neither may
// crash, every entry kept has a file system type, every overlay layer is a folder name, and an
// entry written back in the kernel's form reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/drive/linux/system_files.hpp"

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const char digits[] = {'\\', static_cast<char>('0' + ((static_cast<unsigned char>(c) >> 6) & 7)),
                             static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
      out.append(digits, 4);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string or_dash(const std::string& text) { return text.empty() ? std::string("x") : escaped(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::drive::linux_disks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& layer : overlay_layers(text)) {
    if (layer.empty()) std::abort();
  }
  for (const auto& entry : parse_mountinfo(text)) {
    if (entry.fs_type.empty()) std::abort();
    for (const auto& layer : overlay_layers(entry.super_options)) {
      if (layer.empty()) std::abort();
    }
    if (entry.root.empty() || entry.mount_point.empty() || entry.source.empty()) continue;
    std::string line = "1 1 " + std::to_string(entry.device.major) + ":" + std::to_string(entry.device.minor) + " " +
                       or_dash(entry.root) + " " + or_dash(entry.mount_point) + " rw - " + or_dash(entry.fs_type) +
                       " " + or_dash(entry.source) + " rw\n";
    auto again = parse_mountinfo(line);
    if (again.size() != 1 || again[0].mount_point != entry.mount_point || again[0].root != entry.root ||
        again[0].device != entry.device) {
      std::abort();
    }
  }
  return 0;
}
