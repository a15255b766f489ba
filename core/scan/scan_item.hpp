#pragma once
// One file accepted and hashed by a scan; the job store keeps it as a row of the job.
#include <cstdint>
#include <string>

#include "core/scan/file_origin.hpp"

namespace tn::scan {

struct ScanItem {
  std::string rel_path;  // relative to the chosen root, parts joined with "/"
  std::string sha256;    // 64 lower-case hexadecimal digits
  tn::scan::FileOrigin origin;
  std::uint64_t size = 0;  // as listed when found
  bool operator==(const ScanItem&) const = default;
};

}  // namespace tn::scan
