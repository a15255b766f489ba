#pragma once
// The diagnostics text that support asks for: version, system, web engine, the import jobs with
// their file states, and the last 200 lines of the daily log. Building it never fails: a part
// that cannot be had is left empty.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/job_store.hpp"

namespace tn::app::diagnostics {

inline constexpr std::size_t kLogTailLines = 200;

struct DiagnosticsParts {
  std::string os_line;          // the distribution's name and the kernel release
  std::string webview_version;  // the web engine's version
  std::string jobs_summary;
  std::string log_tail;
};

// One step over a log folder listing: the next entry whose extension is exactly "log"; entries
// that cannot be read are skipped.
std::optional<std::filesystem::path> next_log_file(std::filesystem::directory_iterator& it);

// The last `lines` lines of the log files of `dir`, newest file last; older files are read only
// while the newer ones hold fewer lines.
std::string log_tail(const std::filesystem::path& dir, std::size_t lines = kLogTailLines);

// Every job, newest first, as its state and its file-state counts: finished {"uploaded": 2, ...}.
std::string jobs_summary(const import::JobStore* store);

// PRETTY_NAME of the os-release file and the kernel release, joined by a space.
std::string os_line(const std::filesystem::path& os_release = "/etc/os-release");

std::string diagnostics_text(const DiagnosticsParts& parts);

}  // namespace tn::app::diagnostics
