#pragma once
// The scan of a chosen folder or ZIP file: the command's checks in order, the scan's own thread,
// which stores a successful scan as a job and reviews it at once, the offer of parts for a folder
// too big for one import, and dismissing what the status shows.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/dispatcher.hpp"
#include "app/import/import_events.hpp"

namespace tn::app::imports {

inline constexpr std::string_view kBusyMessage =
    "Threadnest is already adding a folder. Let it finish, or stop it first.";
inline constexpr std::string_view kNotSavedMessage = "Threadnest couldn't keep track of this import on your computer.";

// What the command hands to the scan's thread.
struct ScanTask {
  bridge::Services services;
  StatusOwner owner = kNobody;  // the scan's hold on the status, and the review's after it
  std::string scan_id;
  std::string path;
  std::string folder;
  std::stop_source stop;
  std::optional<std::vector<std::string>> only;
  bool is_zip = false;
  bool keep_root = false;
};

// The last part of a path as text ("" for the root); a trailing "/" is not a part.
std::string last_component(std::string_view path);

// The message of a scan that kept no file: `word` is "folder" or "ZIP file".
std::string no_designs_message(std::string_view word, const std::vector<std::string>& summary_lines);

// The body of the scan's thread.
void scan_to_job(ScanTask task);

bridge::Answer desktop_import_scan(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_import_dismiss(bridge::Services& services);

}  // namespace tn::app::imports
