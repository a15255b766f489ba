#pragma once
// import-rules.json: what every import leaves out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tn::data {

inline constexpr std::string_view kImportRulesFile = "import-rules.json";

// Limits for reading ZIP files during an import.
struct ArchiveRules {
  std::uint64_t max_depth = 0;  // the chosen ZIP file is level 1
  std::uint64_t max_ratio = 0;
  std::uint64_t ratio_floor_bytes = 0;   // never packed too tightly at or below this size
  std::uint64_t max_unpacked_bytes = 0;  // per ZIP file (inner ones included) and per file
  std::uint64_t max_inner_zip_bytes = 0;
};

// System leftovers, stored as written (lower case); users compare without regard to ASCII case.
struct JunkRules {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::vector<std::string> file_prefixes;
};

// Archive types we cannot open.
struct OtherArchives {
  std::vector<std::string> extensions;
  std::vector<std::string> part_letters;  // "r" covers the numbered parts r00 to r99
};

struct ImportRules {
  std::uint64_t max_files_per_job = 0;
  ArchiveRules archive;
  JunkRules junk;
  OtherArchives other_archives;
};

const ImportRules& import_rules();

// Reads a text as import-rules.json; a fault throws UnexpectedFailure("<file_name>: ...").
ImportRules read_import_rules(std::string_view file_name, std::string_view text);

}  // namespace tn::data
