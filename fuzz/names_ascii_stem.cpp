// File names from outside (folders, ZIP entries, the library) go through the name helpers: they
// must never crash and must keep their promises for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/names/file_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = data[0] % 48;
  std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string safe = tn::names::ascii_stem(name, limit);
  if (safe.empty()) std::abort();
  if (safe != "design") {
    if (safe.size() > limit) std::abort();
    if (safe.front() == ' ' || safe.front() == '_' || safe.back() == ' ') std::abort();
    for (char c : safe) {
      bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                     c == '-' || c == '_';
      if (!allowed || safe.find("  ") != std::string::npos) std::abort();
    }
  }

  std::string ext = tn::names::lower_ext(name);
  std::string_view stem = tn::names::file_stem(name);
  if (!ext.empty() && stem.size() + 1 + ext.size() != name.size()) std::abort();
  if (stem.empty() && !name.empty()) std::abort();
  (void)tn::names::file_kind(ext);
  return 0;
}
