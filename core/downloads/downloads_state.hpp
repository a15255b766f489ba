#pragma once
// What the downloads watcher shares with the page's commands: the switch, the watched folder,
// the files already handled (remembered in downloads.json across restarts), the files waiting
// for the page and the files that have not settled yet.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tn::downloads {

// How many seen keys are kept; the oldest go first.
inline constexpr std::size_t kMaxSeen = 20000;
// The largest download handed to the page whole.
inline constexpr std::uint64_t kMaxReadBytes = 536870912;

// "name|size|mtime_s": the one identity of a file across restarts.
std::string seen_key(std::string_view name, std::uint64_t size, std::int64_t mtime_seconds);

// The seen keys in the order they were remembered, with a set for lookups.
class SeenDownloads {
 public:
  SeenDownloads() = default;
  // Taken as they are: no cap is applied to a list read back.
  explicit SeenDownloads(std::vector<std::string> keys);

  bool contains(std::string_view key) const;
  // Appends a new key; beyond kMaxSeen the oldest keys are dropped.
  void remember(std::string key);
  const std::deque<std::string>& keys() const { return order_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::deque<std::string> order_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

struct PendingDownload {
  std::string id;  // "dl<n>"
  std::string name;
  std::uint64_t size = 0;
  std::filesystem::path path;
  std::string key;
};

struct CandidateFile {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::chrono::steady_clock::time_point first_seen;
};

// The content of downloads.json.
struct Saved {
  bool enabled = false;
  std::vector<std::string> seen;
};

// Strict: both keys required, a repeated key or trailing text refused.
std::optional<Saved> read_saved(std::string_view text);
// Compact, keys in the order enabled, seen.
std::string saved_json(bool enabled, const std::deque<std::string>& seen);

struct DownloadsState {
  // Set once, read without the lock.
  std::filesystem::path state_file;

  std::mutex mutex;
  bool enabled = false;
  std::optional<std::filesystem::path> folder;
  SeenDownloads seen;
  std::vector<PendingDownload> pending;
  std::map<std::filesystem::path, CandidateFile> candidates;
  std::set<std::filesystem::path> saved_paths;
  std::uint64_t next_id = 1;
};

// Builds the state from downloads.json in `data_dir` (a missing or bad file: switch off, nothing
// seen) for the watched folder.
std::unique_ptr<DownloadsState> load_downloads_state(const std::filesystem::path& data_dir,
                                                     std::optional<std::filesystem::path> folder);

// Writes the switch and the seen keys through downloads.json.tmp and a rename; the caller holds
// the lock. A failure leaves the file as it was.
bool save_downloads_state(const DownloadsState& state);

// "dl" followed by digits, 2 to 24 bytes in all.
bool is_download_id(std::string_view text);

// [{"id","name","size"}, ...] in list order.
std::string pending_downloads_json(const std::vector<PendingDownload>& downloads);

// {"enabled":..,"folder":..|null}
std::string downloads_settings_json(bool enabled, const std::optional<std::filesystem::path>& folder);

}  // namespace tn::downloads
