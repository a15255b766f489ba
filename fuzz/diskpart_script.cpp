// Our diskpart reads a script file: only the helper's exact text may pass, and what passes must
// be written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/drive/diskpart_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = tn::drive::read_diskpart_script(text);
  if (script && tn::drive::diskpart_script_text(*script) != text) std::abort();
  (void)tn::drive::diskpart_failure_detail(text);
  (void)tn::drive::diskpart_reported_success(text);
  return 0;
}
