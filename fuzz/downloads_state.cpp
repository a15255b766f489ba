// Feeds any bytes to the reader of downloads.json: it must never crash, and what it reads must
// come back the same after being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "core/downloads/downloads_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = tn::downloads::read_saved(text);
  if (!saved) return 0;
  std::deque<std::string> seen(saved->seen.begin(), saved->seen.end());
  auto again = tn::downloads::read_saved(tn::downloads::saved_json(saved->enabled, seen));
  if (!again || again->enabled != saved->enabled || again->seen != saved->seen) std::abort();
  return 0;
}
