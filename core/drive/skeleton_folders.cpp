/*
 * Creates the skeleton folders of a volume from a descriptor of its root, one path part at a time.
 * skeleton_entry_parts splits and screens each entry, and enter_or_make creates a part if needed
 * and opens it without following links. Each part must lie on the same device as the root. An
 * entry that fails the screening is skipped, while any failure on the file system stops the whole
 * run.
 */
#include "core/drive/skeleton_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/runtime/try.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/text/utf8.hpp"

namespace tn::drive {
namespace {

using runtime::UniqueFd;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The folder `name` inside `parent`, made when missing: a real folder on the parent's file system.
std::expected<UniqueFd, std::error_code> enter_or_make(int parent, const std::string& name, dev_t device) {
  // EEXIST is accepted, so a folder that is already there is simply entered.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // O_NOFOLLOW with O_DIRECTORY makes a symbolic link or a non-folder at that name fail to open,
  // so nothing outside the volume is entered through a planted link.
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
  // A different device number means a mount point sits at that name; it is refused so that nothing
  // is created on another file system.
  if (st.st_dev != device) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  return folder;
}

}  // namespace

std::optional<std::vector<std::string>> skeleton_entry_parts(std::string_view entry) {
  // Back-slashes and colons reject the whole entry rather than being read as separators.
  if (entry.find('\\') != std::string_view::npos || entry.find(':') != std::string_view::npos) return std::nullopt;
  if (tn::text::has_control_character(entry)) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = entry.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (last) slash = entry.size();
    std::string_view part = entry.substr(start, slash - start);
    // "EMB/Embf" gives {"EMB", "Embf"}; "EMB//Embf", "/EMB", "EMB/" and "" each produce an empty
    // part and are rejected, as is any "." or ".." part.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (last) return parts;
    start = slash + 1;
  }
}

std::expected<void, std::error_code> create_skeleton_folders(const std::filesystem::path& volume_root,
                                                             std::span<const std::string> skeleton) {
  UniqueFd root(::open(volume_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return std::unexpected(last_error());
  for (const std::string& entry : skeleton) {
    auto parts = skeleton_entry_parts(entry);
    // An entry that fails the screening is skipped silently and does not count as a failure.
    if (!parts) continue;
    UniqueFd inner(-1);
    int here = root.get();
    for (const std::string& part : *parts) {
      // Each part is opened relative to the previous one; TN_TRY returns the first error at once,
      // and folders already made stay in place.
      inner = TN_TRY(enter_or_make(here, part, st.st_dev));
      here = inner.get();
    }
  }
  return {};
}

}  // namespace tn::drive
