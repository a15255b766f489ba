// Feeds any bytes to the reader of a job's stored skip summary: it must never crash, and what it
// reads must come back the same after being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/import/import_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto skipped = tn::import::parse_skipped(text);
  if (!skipped) {
    (void)skipped.error().text();
    return 0;
  }
  auto again = tn::import::parse_skipped(tn::import::skipped_json(*skipped));
  if (!again || *again != *skipped) std::abort();
  return 0;
}
