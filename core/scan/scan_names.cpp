/*
 * Builds the names a scan shows: an entry's path below the chosen root joined with '/', and a
 * title for the root itself, each passed through lossy_text.
 */
#include <algorithm>

#include "core/names/file_names.hpp"
#include "core/scan/folder_scan.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;

std::string display_path(const fs::path& root, const fs::path& entry) {
  // Returns empty when root is not a prefix of entry; the one exception is a trailing empty part.
  // For example, root "/a/b/" and entry "/a/b/c/d.pes" give "c/d.pes".
  auto [root_end, entry_at] = std::ranges::mismatch(root, entry);
  if (root_end != root.end()) {
    // A root given with a trailing separator ends in an empty part.
    if (std::next(root_end) != root.end() || !root_end->empty()) return {};
  }
  std::string text;
  for (; entry_at != entry.end(); ++entry_at) {
    if (entry_at->empty()) continue;
    if (!text.empty()) text += '/';
    text += tn::text::lossy_text(entry_at->native());
  }
  return text;
}

std::string root_name(const fs::path& chosen, bool is_zip) {
  std::string native = chosen.native();
  while (native.size() > 1 && native.ends_with('/')) native.pop_back();
  std::string name = fs::path(native).filename().native();
  if (name == "." || name == ".." || native == "/") name.clear();
  std::string text = tn::text::lossy_text(is_zip ? tn::names::file_stem(name) : std::string_view(name));
  return text.empty() ? "My designs" : text;
}

}  // namespace tn::scan
