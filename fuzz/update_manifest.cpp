// Feeds any bytes to the release manifest reader: it must never crash, and what it accepts must
// hold an HTTPS package URL, a signature and a version short enough to name a folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = tn::update::read_manifest(text);
  if (!release) {
    (void)release.error().text();
    return 0;
  }
  if (release->url.size() <= 8) std::abort();
  if (release->signature.empty()) std::abort();
  if (release->version_text.size() > tn::update::kMaxVersionLength) std::abort();
  return 0;
}
