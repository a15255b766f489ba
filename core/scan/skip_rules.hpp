#pragma once
// The rules that decide about one file found by a scan, and the bookkeeping of what the scan
// left out (counted by reason, with some example names for the review screen).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/data/import_rules.hpp"
#include "core/scan/file_origin.hpp"
#include "core/scan/skipped.hpp"

namespace tn::scan {

using tn::data::import_rules;
using tn::data::ImportRules;
using tn::scan::KindCount;
using tn::scan::Skipped;

// The reason keys a scan records.
namespace skip {
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kExecutable = "executable";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kDamagedZip = "damaged_zip";
inline constexpr std::string_view kProtectedZip = "protected_zip";
inline constexpr std::string_view kDeepZip = "deep_zip";
inline constexpr std::string_view kBigZip = "big_zip";
inline constexpr std::string_view kOtherArchive = "other_archive";
inline constexpr std::string_view kPackedTight = "packed_tight";
inline constexpr std::string_view kLongName = "long_name";
inline constexpr std::string_view kSameName = "same_name";
inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace skip

// Example names kept per reason; further ones are only counted.
inline constexpr std::size_t kMaxSkipExamples = 1000;
// The largest file an import takes (5 GiB).
inline constexpr std::uint64_t kMaxFileBytes = 5368709120ULL;

void count_skip(Skipped& skipped, std::string_view kind);
void count_skip_example(Skipped& skipped, std::string_view kind, std::string_view name);

// The review screen's line for one reason and its count.
std::string skip_summary_line(std::string_view kind, std::uint64_t count);

// One line per reason, "system" left out, in key order; computed as it is walked.
inline auto skip_summary_lines(const std::map<std::string, std::uint64_t>& by_kind) {
  return by_kind | std::views::filter([](const auto& entry) { return entry.first != skip::kSystem; }) |
         std::views::transform([](const auto& entry) { return skip_summary_line(entry.first, entry.second); });
}

// Every reason, "system" included, in key order.
std::vector<KindCount> skip_kinds(const Skipped& skipped);

// Whether a "/"-separated path is a system leftover (a junk folder anywhere, or a junk file name).
bool is_junk_name(std::string_view path, const ImportRules& rules = import_rules());

// The text before the first "/" of a relative path; empty for a path without "/".
std::string_view top_level_name(std::string_view rel_path);

// One accepted file before it is hashed.
struct ScanCandidate {
  std::string rel_path;
  // What is read to hash it (a ZIP entry's extracted copy); empty when that is the file its
  // origin names, so a folder's file does not hold its path twice. Kept as the plain path string:
  // a filesystem::path also keeps a parsed copy of every part, which triples a big scan's memory.
  std::string path;
  tn::scan::FileOrigin origin;
  std::uint64_t size = 0;  // as listed

  const std::string& read_path() const {
    const auto* file = std::get_if<tn::scan::FileOrigin::File>(&origin.value);
    return path.empty() && file != nullptr ? file->path : path;
  }
};

// What one scan accumulates while it walks.
struct ScanState {
  explicit ScanState(std::optional<std::set<std::string>> only_names = std::nullopt,
                     const ImportRules& rules_in_force = import_rules())
      : only(std::move(only_names)), rules(&rules_in_force) {}

  std::vector<ScanCandidate> candidates;
  std::unordered_set<std::string> seen;  // lower-cased relative paths accepted so far
  std::uint64_t total_size = 0;
  Skipped skipped;
  std::optional<std::set<std::string>> only;  // top-level names the scan is limited to
  const ImportRules* rules;
};

// What the per-file rules make of a relative path on its own. It depends on nothing a scan has
// seen so far, so a folder walk can work it out ahead on other threads.
struct PathFacts {
  bool other_archive = false;
  bool long_name = false;
  std::string same_name_key;  // the lower-cased path that two files must not share
};
PathFacts path_facts(std::string_view rel_path, const ImportRules& rules = import_rules());

// Applies the per-file rules in order: the `only` limit, other archives, size, long names, same
// name; records a reason, drops the file silently, or accepts it as a candidate.
void check_file(ScanState& state, std::string_view rel_path, std::string_view path, std::uint64_t size,
                tn::scan::FileOrigin origin);
// The same with the path's facts worked out already, keeping the texts it is given; `read_path`
// is empty when the file is read where `origin` names it.
void check_file(ScanState& state, std::string rel_path, std::string read_path, std::uint64_t size,
                tn::scan::FileOrigin origin, PathFacts facts);

}  // namespace tn::scan
