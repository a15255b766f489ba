#pragma once
// The scan of the folder or ZIP file the user chose: walk it, apply the import rules to every
// entry, refuse a folder too big for one job (with a proposal of parts) before reading any file,
// then hash every accepted file on a few worker threads.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/scan/scan_item.hpp"
#include "core/scan/skip_rules.hpp"

namespace tn::scan {

struct ScanOptions {
  std::optional<std::set<std::string>> only;  // top-level names of one part of a big folder
  std::uint64_t max_files = 0;                // the most files one job may hold
};

struct ScanProgress {
  struct Finding {
    std::uint64_t found = 0;  // files accepted so far
    std::uint64_t bytes = 0;  // their listed size
    bool operator==(const Finding&) const = default;
  };
  struct Checking {
    std::uint64_t checked = 0;  // files hashed or failed so far
    std::uint64_t bytes = 0;    // their listed size
    std::uint64_t total = 0;    // files to hash
    bool operator==(const Checking&) const = default;
  };
  struct Done {
    std::uint64_t checked = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    bool operator==(const Done&) const = default;
  };
  std::variant<Finding, Checking, Done> value;
  bool operator==(const ScanProgress&) const = default;
};

// Must accept calls from several threads at once (the hash workers report too).
using ScanProgressFn = std::function<void(const ScanProgress&)>;

struct ScanResult {
  std::string root_name;
  std::vector<ScanItem> items;  // in walk order
  Skipped skipped;              // example lists sorted
  std::uint64_t total_bytes = 0;
};

// Top-level names that go together, and how many accepted files lie under them.
struct NameGroup {
  std::vector<std::string> names;
  std::uint64_t files = 0;
  bool operator==(const NameGroup&) const = default;
};

struct ScanError {
  enum class Kind { CannotOpen, Stopped, TooMany };
  Kind kind = Kind::Stopped;
  std::error_code system_error;  // CannotOpen
  // TooMany: the proposal of parts, the names too big for one job on their own, the number of
  // accepted files and the limit in force.
  std::vector<NameGroup> parts;
  std::vector<NameGroup> too_big;
  std::uint64_t files = 0;
  std::uint64_t max_files = 0;

  std::string text() const;
};

// Parts filled greedily in name order from the number of files under each top-level name.
ScanError propose_parts(const std::map<std::string, std::uint64_t>& files_by_name, std::uint64_t max_files);

// The entry's path below the root, each part as text, joined with "/"; empty when it is not
// below the root.
std::string display_path(const std::filesystem::path& root, const std::filesystem::path& entry);

// The name a job shows for its root: a folder's last part, a ZIP file's name without its last
// extension, "My designs" when there is none.
std::string root_name(const std::filesystem::path& chosen, bool is_zip);

std::expected<ScanResult, ScanError> scan(const std::filesystem::path& chosen, const std::filesystem::path& job_temp,
                                          unsigned hash_workers, std::stop_token stop, const ScanProgressFn& progress,
                                          const ScanOptions& options, const ImportRules& rules = import_rules());

}  // namespace tn::scan
