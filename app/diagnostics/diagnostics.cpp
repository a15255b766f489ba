/*
 * Gathers the parts of the support diagnostics text and joins them. log_tail lists a folder
 * through next_log_file, sorts the .log files by name and reads them from the last name backwards
 * through last_lines, which reads each file backwards in blocks, so only the lines still missing
 * are read. jobs_summary builds each job's state and file-state counts through the store's lock()
 * handle, and os_line reads the os-release file and the kernel release. diagnostics_text puts the
 * prepared parts under a version header, and a part that cannot be read comes back empty rather
 * than failing.
 */
#include "app/diagnostics/diagnostics.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/configuration.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"

namespace tn::app::diagnostics {
namespace fs = std::filesystem;
namespace {

// Reads the whole file as bytes; a failed open or a failed read gives none, while an empty file
// gives an empty string.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Lines split at line feeds, a carriage return before one dropped, no empty last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return right before a line feed is dropped; one ending the text without a
    // line feed stays, so "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Text ending in a line feed stops here with nothing left, so no empty last line is added.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The last `wanted` lines of a file, read backwards from its end in blocks so that a large
// daily file costs only what is shown. A file that cannot be read, or whose read part is not
// UTF-8, gives nothing.
std::vector<std::string> last_lines(const fs::path& path, std::size_t wanted) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::streamoff size = in.tellg();
  if (size < 0) return {};
  constexpr std::streamoff kBlock = 64 * 1024;
  std::string tail;
  std::streamoff at = size;
  while (at > 0) {
    std::streamoff step = std::min(kBlock, at);
    at -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    in.seekg(at);
    if (!in.read(block.data(), step)) return {};
    // Blocks are put in front, so tail is always the unbroken end of the file.
    tail.insert(0, block);
    // One more line feed than lines wanted: the first line of the block may be cut.
    if (static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) > wanted) break;
  }
  // When reading stopped before the file's start, the text before the first line feed may be part
  // of a longer line and is dropped. Example: wanted 2 and tail "ial\nb\nc\nd\n" becomes
  // "b\nc\nd\n", splits to b, c, d, and is then cut to c, d.
  if (at > 0) tail.erase(0, tail.find('\n') + 1);
  // Only the part that was read is checked, so bytes earlier in the file do not matter.
  if (!tn::text::is_valid_utf8(tail)) return {};
  auto lines = split_lines(tail);
  if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(wanted));
  return lines;
}

}  // namespace

std::optional<fs::path> next_log_file(fs::directory_iterator& it) {
  std::error_code error;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // A failed increment stops the listing there; log_tail keeps the files found so far.
    if (error) return std::nullopt;
    fs::path path = it->path();
    std::string name = path.filename().string();
    std::size_t dot = name.rfind('.');
    // A name with no dot, or one whose only dot begins it such as ".log", is not taken.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) != "log") continue;
    // The iterator is moved past the returned entry so that the next call starts at the following
    // one.
    it.increment(error);
    return path;
  }
  return std::nullopt;
}

std::string log_tail(const fs::path& dir, std::size_t lines) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
  if (!error) {
    while (auto next = next_log_file(it)) files.push_back(std::move(*next));
  }
  // Byte order of the raw paths decides which file is read first: the one whose name sorts last.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::deque<std::string> collected;
  // Each file is asked only for the lines still missing, and its lines go in front, so the output
  // keeps file order.
  for (auto file = files.rbegin(); file != files.rend() && collected.size() < lines; ++file) {
    auto file_lines = last_lines(*file, lines - collected.size());
    collected.insert(collected.begin(), std::make_move_iterator(file_lines.begin()),
                     std::make_move_iterator(file_lines.end()));
  }
  while (collected.size() > lines) collected.pop_front();
  std::string out;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) out += '\n';
    out += collected[i];
  }
  return out;
}

std::string jobs_summary(const import::JobStore* store) {
  if (store == nullptr) return {};
  // The same db handle serves the listing and every job's counts.
  auto db = store->lock();
  auto jobs = db.list_jobs();
  // A listing error gives an empty summary; a failed count only leaves that job's braces empty.
  if (!jobs) return {};
  std::string out;
  for (std::size_t i = 0; i < jobs->size(); ++i) {
    const auto& job = (*jobs)[i];
    if (i > 0) out += "; ";
    out += import::job_state_word(job.state);
    out += " {";
    auto counts = db.count_file_states(job.client_job_id);
    if (counts) {
      bool first = true;
      for (const auto& [state, count] : *counts) {  // std::map: ascending state text
        if (!first) out += ", ";
        first = false;
        out += "\"" + state + "\": " + std::to_string(count);
      }
    }
    out += "}";
  }
  return out;
}

std::string os_line(const fs::path& os_release) {
  std::string name;
  if (auto text = read_whole(os_release)) {
    // Every PRETTY_NAME line is read, so the last one in the file wins.
    for (const auto& line : split_lines(*text)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string_view value = std::string_view(line).substr(12);
      // Matching double or single quotes around the value are removed; an unquoted value is kept
      // whole.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      name = tn::text::lossy_text(value);
    }
  }
  std::string release;
  struct utsname uts {};
  if (::uname(&uts) == 0) release = tn::text::lossy_text(uts.release);
  // Trimming removes the joining space when either part is empty, so an unreadable file gives only
  // the kernel release.
  return std::string(tn::text::trim_ascii_space(name + " " + release));
}

std::string diagnostics_text(const DiagnosticsParts& parts) {
  std::string out = "Threadnest desktop " + std::string(kVersion) + " (" + std::string(kPlatform) + " / " +
                    std::string(kChannel) + ")\n";
  out += "OS: " + std::string(kPlatform) + " x86_64 " + parts.os_line + "\n";
  out += "WebView: " + parts.webview_version + "\n";
  out += "Import jobs: " + parts.jobs_summary + "\n";
  out += "--- last 200 log lines ---\n";
  out += parts.log_tail;
  return out;
}

}  // namespace tn::app::diagnostics
