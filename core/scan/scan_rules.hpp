#pragma once
// The rule values a scan applies (ZIP limits, junk names, archive types it cannot open), taken
// from the compiled-in import rules. A scan holds them by reference, so tests can hand it
// tighter limits than the shipped ones.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tn::scan {

struct ScanRules {
  std::uint64_t max_files_per_job = 0;
  // ZIP limits
  std::uint64_t max_depth = 0;
  std::uint64_t max_ratio = 0;
  std::uint64_t ratio_floor_bytes = 0;
  std::uint64_t max_unpacked_bytes = 0;
  std::uint64_t max_inner_zip_bytes = 0;
  // system leftovers
  std::vector<std::string> junk_folders;
  std::vector<std::string> junk_files;
  std::vector<std::string> junk_file_prefixes;
  // archives that are never stored
  std::vector<std::string> other_archive_extensions;
  std::vector<std::string> other_archive_part_letters;
};

// The shipped rules, built once on first use.
const ScanRules& scan_rules();

// The lower-case extension of a file name: the text after its last '.', empty when there is no
// '.', or it is the first or the last character; only ASCII letters are lowered.
std::string lower_ext(std::string_view name);
// The file name without its extension; a name whose only '.' is its first character stays whole.
std::string_view file_stem(std::string_view name);

}  // namespace tn::scan
