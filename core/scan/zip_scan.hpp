#pragma once
// Reading ZIP files for an import: every file is written out under the ZIP's own extraction
// folder and then checked like a file of a folder. ZIP files inside are opened in turn down to a
// fixed depth. Every size limit is judged on the sizes the archive declares, before anything is
// unpacked, the copy of an entry never writes more than it declared, and entries whose data
// overlaps another's are refused (one stored record could otherwise be unpacked again and again),
// so a hostile archive can neither fill the disk nor write outside its extraction folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/scan/skip_rules.hpp"

namespace tn::scan {

// One file written out of a ZIP tree.
struct ZipEntryFile {
  std::string disk_name;     // below the extraction folder, parts joined with "/"
  std::string display_name;  // inside the ZIP tree as the user sees it
  std::uint64_t size = 0;    // the unpacked size the archive declares
  bool operator==(const ZipEntryFile&) const = default;
};

// Shared by the reading of one ZIP file and of every ZIP inside it.
struct ZipScanContext {
  ZipScanContext(Skipped& skipped_into, const ImportRules& rules_in_force)
      : skipped(skipped_into), rules(rules_in_force) {}
  std::vector<ZipEntryFile> entries;
  Skipped& skipped;
  std::unordered_set<std::string> seen;  // lower-cased disk names written or about to be
  std::uint64_t unpacked_total = 0;      // saturating
  const ImportRules& rules;
};

// An existing regular file (links followed) whose extension is "zip" or "zipx", in any case.
bool is_zip_path(const std::filesystem::path& path);

// The entry's path made safe to join below an extraction folder, parts joined with "/": "\" is
// read as a separator too; a root, a drive letter, a UNC prefix, a NUL, or a ".." that climbs
// above the top gives none, and so does a name with no part left.
std::optional<std::string> safe_entry_path(std::string_view stored_name);

void scan_zip(const std::filesystem::path& zip_path, const std::filesystem::path& extract_dir,
              std::string_view disk_prefix, std::string_view display_prefix, std::uint64_t depth,
              ZipScanContext& context);

// Reads one ZIP file from the top (depth 1); gives the files written, in order. Also used to write
// a job's extraction folder again before it is uploaded.
std::vector<ZipEntryFile> scan_zip_file(const std::filesystem::path& zip_path, const std::filesystem::path& extract_dir,
                                        Skipped& skipped, const ImportRules& rules = import_rules());

// Extracts every file of a ZIP found by the scan and hands each to check_file, its relative path
// being `display_prefix` and its display name.
void add_zip(ScanState& state, const std::filesystem::path& zip_path, const std::filesystem::path& job_temp,
             std::string_view display_prefix);

}  // namespace tn::scan
