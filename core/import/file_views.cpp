/*
 * Builds the index-keyed map of a job's file rows and derives from it the lists the runner needs:
 * ZIPs whose extraction folder may need writing again, failed and already-uploaded indexes,
 * failures the server did not report, and the final report's failure rows. Each view is one pass
 * over the map or the given codes, so its order follows the unordered map except where a function
 * sorts.
 */
#include "core/import/file_views.hpp"

#include <algorithm>
#include <system_error>

#include "core/scan/temp_folders.hpp"
#include "core/scan/zip_scan.hpp"

namespace tn::import {

namespace fs = std::filesystem;

FileMap build_file_map(std::vector<FileRow> rows) {
  FileMap files;
  files.reserve(rows.size());
  for (auto& row : rows) {
    // The key is read before the row is moved, since the two arguments of insert_or_assign may be
    // evaluated in either order.
    const auto idx = row.idx;
    files.insert_or_assign(idx, std::move(row));
  }
  return files;
}

std::vector<fs::path> zips_to_recheck(const FileMap& files) {
  std::vector<fs::path> zips;
  for (const auto& [idx, row] : files) {
    if (row.state == FileState::verified) continue;
    if (const auto* zip = std::get_if<scan::FileOrigin::Zip>(&row.origin.value)) {
      zips.emplace_back(zip->zip_path);
    }
  }
  // fs::path orders and compares part by part, byte by byte, case included.
  std::sort(zips.begin(), zips.end());
  // unique drops only adjacent repeats, so the sort before it is what makes each path appear once.
  zips.erase(std::unique(zips.begin(), zips.end()), zips.end());
  return zips;
}

void recheck_local_files(const FileMap& files, const fs::path& temp_dir) {
  for (const auto& zip : zips_to_recheck(files)) {
    const auto folder = scan::zip_extract_dir(temp_dir, zip.string());
    std::error_code error;
    const auto status = fs::status(folder, error);
    // A folder that exists is kept; a missing one, or any error reading its status, leads to a new
    // extraction whose result and skip list are thrown away.
    if (!error && status.type() != fs::file_type::not_found) continue;
    scan::Skipped ignored;
    (void)scan::scan_zip_file(zip, folder, ignored);
  }
}

std::vector<std::int64_t> failed_indexes(const FileMap& files) {
  std::vector<std::int64_t> out;
  for (const auto& [idx, row] : files) {
    if (row.state == FileState::failed) out.push_back(idx);
  }
  return out;
}

std::vector<DoneEntry> uploaded_as_done(const FileMap& files) {
  std::vector<DoneEntry> out;
  for (const auto& [idx, row] : files) {
    // An earlier run's upload has no ETag left, hence the empty string.
    if (row.state == FileState::uploaded) out.emplace_back(idx, std::string());
  }
  return out;
}

std::vector<FailureEntry> unreported_failures(const FailureCodes& codes,
                                              const std::unordered_set<std::int64_t>& reported) {
  std::vector<FailureEntry> out;
  for (const auto& [idx, code] : codes) {
    if (!reported.contains(idx)) out.emplace_back(idx, code);
  }
  return out;
}

void append_failure_rows(std::vector<FailureRow>& rows, std::vector<FailureEntry> entries, const FileMap& files) {
  if (files.empty()) return;
  for (auto& [idx, code] : entries) {
    const auto found = files.find(idx);
    if (found == files.end()) continue;
    rows.push_back(FailureRow{found->second.rel_path, std::move(code)});
  }
}

}  // namespace tn::import
