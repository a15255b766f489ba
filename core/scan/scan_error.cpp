/*
 * Turns a scan failure into the sentence shown to the user. For a folder with too many files, it
 * proposes splitting the top-level names, taken in map order, into groups that each stay within
 * the file limit.
 */
#include "core/scan/folder_scan.hpp"

namespace tn::scan {

std::string ScanError::text() const {
  switch (kind) {
    case Kind::CannotOpen: return "that folder couldn't be opened";
    case Kind::Stopped: return "the scan was stopped";
    case Kind::TooMany: return "that folder holds more files than Threadnest adds at once";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return {};
}

ScanError propose_parts(const std::map<std::string, std::uint64_t>& files_by_name, std::uint64_t max_files) {
  ScanError error;
  error.kind = ScanError::Kind::TooMany;
  error.max_files = max_files;
  // Example with max 10 and a=4, b=5, c=3, d=12: a opens a part at 4, b joins it at 9, c would
  // make 12 and so opens a new part, and d exceeds 10 on its own and goes to too_big. The total is
  // files=24.
  for (const auto& [name, count] : files_by_name) {
    error.files += count;
    if (count > max_files) {
      error.too_big.push_back(NameGroup{{name}, count});
    } else if (error.parts.empty() || error.parts.back().files + count > max_files) {
      error.parts.push_back(NameGroup{{name}, count});
    } else {
      error.parts.back().names.push_back(name);
      error.parts.back().files += count;
    }
  }
  return error;
}

}  // namespace tn::scan
