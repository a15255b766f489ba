/*
 * Holds the compiled-in rule values in a function-local static built on the first call, plus two
 * name helpers that split at the last '.'.
 */
#include "core/scan/scan_rules.hpp"

namespace tn::scan {

const ScanRules& scan_rules() {
  // Mirrors data/import-rules.json until the shared reader of the data files is in place.
  static const ScanRules rules{
      .max_files_per_job = 100000,
      .max_depth = 3,
      .max_ratio = 100,
      .ratio_floor_bytes = 1000000,
      .max_unpacked_bytes = 10000000000ULL,
      .max_inner_zip_bytes = 2000000000ULL,
      .junk_folders = {"__macosx", ".spotlight-v100", ".trashes", ".fseventsd", ".temporaryitems"},
      .junk_files = {".ds_store", "thumbs.db", "ehthumbs.db", "desktop.ini"},
      .junk_file_prefixes = {"._"},
      .other_archive_extensions = {"7z", "rar"},
      .other_archive_part_letters = {"r"},
  };
  return rules;
}

std::string lower_ext(std::string_view name) {
  auto dot = name.rfind('.');
  // For example, "Scan.PES" gives "pes", while ".hidden", "name." and "name" give empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    // Adding 32 maps 'A'..'Z' onto 'a'..'z'; bytes of multi-byte UTF-8 sequences are never in that
    // range and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

std::string_view file_stem(std::string_view name) {
  auto dot = name.rfind('.');
  // ".profile" stays whole, and "a.b.c" gives "a.b".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace tn::scan
