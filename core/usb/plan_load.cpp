/*
 * Turns a selection into a plan for a drive: it walks the drive root for the names already there,
 * reshapes the items into the planner's view, and hands both to build_plan. The walk fills two
 * maps keyed by folder path relative to the root, regular files in one and every other entry in
 * the other, so the planner can avoid both names but count only files. plan_bytes sums the item
 * sizes over a finished plan's placements, checked against the item list.
 */
#include "core/usb/plan_load.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/names/file_names.hpp"

namespace tn::usb {
namespace {

// Deleter for the directory handle, so every return from walk closes the listing.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

void walk(const std::string& dir, const std::string& key, int level, DriveNames& out) {
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    unsigned char type = entry->d_type;
    // Some file systems give no type in the entry; lstat then supplies it without following a
    // link, and anything neither a regular file nor a folder is treated as a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // An entry that vanished or cannot be read is skipped rather than ending the walk.
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    // Links are neither files nor folders here: never followed, but their names are taken.
    if (type == DT_REG) {
      // Names are stored ASCII-lowered so that later lookups can fold case.
      out.files[key].insert(text::lower_ascii(text::lossy_text(name)));
      continue;
    }
    out.others[key].insert(text::lower_ascii(text::lossy_text(name)));
    // Listings are read at levels 0 to 3: a folder found at level 3 is recorded in others but not
    // entered, so with the root at 0 the files of "A/B/C" are the deepest seen.
    if (type == DT_DIR && level + 1 < kExistingFilesDepth) {
      const std::string text = text::lossy_text(name);
      // The key is the path from the root with '/' between parts and no leading slash; the root's
      // own key is the empty text.
      walk(path, key.empty() ? text : key + "/" + text, level + 1, out);
    }
  }
}

}  // namespace

DriveNames drive_names(const std::filesystem::path& root) {
  DriveNames out;
  walk(root.string(), std::string(), 0, out);
  return out;
}

ExistingFiles existing_files(const std::filesystem::path& root) { return drive_names(root).files; }

std::vector<PlanItem> plan_items(std::span<const api::UsbItem> items) {
  std::vector<PlanItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string key = item.designer;
    // The U+0001 separator keeps designer "a" with project "bc" apart from designer "ab" with
    // project "c".
    key += '\x01';
    key += item.project;
    key += '\x01';
    key += item.folder;
    out.push_back(PlanItem{item.name, std::move(key), item.project});
  }
  return out;
}

std::optional<std::uint64_t> plan_bytes(const UsbPlan& plan, std::span<const api::UsbItem> items) {
  std::uint64_t bytes = 0;
  for (const auto& placement : plan.placements) {
    // A placement past the end of the items makes the total unknown rather than partial.
    if (placement.index >= items.size()) return std::nullopt;
    // __builtin_add_overflow reports an overflowing sum, which ends the count with no answer.
    if (__builtin_add_overflow(bytes, items[placement.index].size, &bytes)) return std::nullopt;
  }
  return bytes;
}

std::expected<UsbPlan, UsbError> plan_load(std::span<const api::UsbItem> items, std::string_view profile_id, bool split,
                                           const std::filesystem::path& root, const PlanFilter& filter,
                                           const data::UsbProfiles& rules) {
  const std::vector<PlanItem> plan_input = plan_items(items);
  const DriveNames drive = drive_names(root);
  auto plan = build_plan(profile_id, plan_input, split, drive.files, filter, rules, drive.others);
  // In the shown build_plan, the only way to get no plan is an unknown profile id, reported here
  // as invalid.
  if (!plan) return std::unexpected(UsbError::of(UsbError::Kind::invalid));
  return std::move(*plan);
}

}  // namespace tn::usb
