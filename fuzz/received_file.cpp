// Feeds any bytes as a received file's name (the first line) and body (the rest): the check must
// never crash, and a name it accepts must be safe as one file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/files/received_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t line = text.find('\n');
  std::string_view name = text.substr(0, line);
  std::string_view body = line == std::string_view::npos ? std::string_view() : text.substr(line + 1);
  auto header = tn::files::usable_header_name(name);
  auto file = tn::files::check_received_file(header, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!file) return 0;
  const std::string& cleaned = file->name;
  if (cleaned.empty() || cleaned.front() == '.' || cleaned.find_first_of("/\\:*?\"<>|") != std::string::npos) {
    std::abort();
  }
  for (unsigned char c : cleaned) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
