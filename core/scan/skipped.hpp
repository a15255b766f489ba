#pragma once
// What a scan left out, counted by reason, with example names for the reasons that keep them.
// It lives on after the scan as the job's skip summary.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tn::scan {

struct Skipped {
  // Both maps are ordered by the reason key's bytes, the order the summary is written in.
  std::map<std::string, std::uint64_t> by_kind;           // reason key to count
  std::map<std::string, std::vector<std::string>> names;  // reason key to example names
  bool operator==(const Skipped&) const = default;
};

// One reason as the page sees it.
struct KindCount {
  std::string kind;
  std::vector<std::string> names;  // empty when the reason keeps no examples
  std::uint64_t count = 0;
  bool operator==(const KindCount&) const = default;
};

}  // namespace tn::scan
