#pragma once
// The SHA-256 of every scan candidate, worked out on a few threads once the walk is done.
#include <array>
#include <stop_token>
#include <vector>

#include "core/scan/folder_scan.hpp"
#include "core/scan/skip_rules.hpp"

namespace tn::scan {

// A worker's outcome for one candidate, placed at the candidate's index. Kept to the raw digest
// so that a 100,000-file scan holds one small slot per file, not a second copy of every path.
struct HashOutcome {
  std::array<unsigned char, 32> digest{};
  bool read = false;  // false when the file could not be opened or read
};

// One outcome per candidate, in the candidates' order; reports Checking progress as files are done.
std::vector<HashOutcome> hash_candidates(const std::vector<ScanCandidate>& candidates, unsigned hash_workers,
                                         std::stop_token stop, const ScanProgressFn& progress);

}  // namespace tn::scan
