#pragma once
// Scanned files for job store tests and benchmarks.
#include <cstddef>
#include <vector>

#include "core/scan/scan_item.hpp"

namespace tn::test {

// `count` files as a scan would hand them over: every third one from a ZIP, the rest from disk,
// each with its own path, size and SHA-256 text.
std::vector<tn::scan::ScanItem> scan_items(std::size_t count);

}  // namespace tn::test
