#pragma once
// The load planner: where every file of a selection goes on a USB drive for one machine profile,
// and under which name. Pure: it reads what is already on the drive from the map it is given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/usb_profiles.hpp"

namespace tn::usb {

// The user's planning options.
struct PlanFilter {
  // Extensions that count as designs instead of the profile's, lower-cased; none: the profile's.
  std::optional<std::vector<std::string>> formats;
  // Place the items that are not embroidery designs into the Instructions folders.
  bool extras = false;
  bool operator==(const PlanFilter&) const = default;
};

// One item of the selection as the planner sees it.
struct PlanItem {
  std::string name;
  // designer, U+0001, project, U+0001, folder: a companion must have its design's key.
  std::string key;
  std::string project;
};

// The regular files already on the drive: folder relative to the root ('/' between parts, the
// empty text for the root) to the names in it, A-Z lowered.
using ExistingFiles = std::map<std::string, std::set<std::string>>;

struct Placement {
  std::string folder;  // relative to the drive root, '/' between parts; empty for the root
  std::string name;
  std::uint64_t index = 0;  // of the item in the selection
  bool operator==(const Placement&) const = default;
};

struct FolderCount {
  std::string path;
  std::uint64_t count = 0;
  bool operator==(const FolderCount&) const = default;
};

struct UsbPlan {
  std::vector<Placement> placements;  // design groups (design, then companions), then extras
  std::vector<FolderCount> folders;   // folders that take designs or companions, by path
  std::uint64_t left_out = 0;
  std::uint64_t extras = 0;
  bool over_limit = false;
  bool can_split = false;
  bool operator==(const UsbPlan&) const = default;
};

// The folder of the extras; always at the drive root.
inline constexpr std::string_view kInstructionsFolder = "Instructions";

// The filter of the page's options: formats copied with A-Z lowered, extras as given.
PlanFilter plan_filter(const std::optional<std::vector<std::string>>& formats, bool extras);

// The plan, or none when no profile has the id. Deterministic: hash sets serve only membership
// tests. Folder paths and names are compared with ASCII case folded, as FAT does. `taken` holds,
// in the form of `existing`, the names of what else is in the folders (folders, links): no file is
// given such a name, but they take no room.
std::optional<UsbPlan> build_plan(std::string_view profile_id, std::span<const PlanItem> items, bool split,
                                  const ExistingFiles& existing, const PlanFilter& filter,
                                  const data::UsbProfiles& rules = data::usb_profiles(),
                                  const ExistingFiles& taken = {});

// From `position` on, the next index that is not claimed and whose file kind is not embroidery;
// `position` moves past it. None at the end of the items.
std::optional<std::size_t> next_extra(std::span<const PlanItem> items, const std::vector<bool>& claimed,
                                      std::size_t& position);

// The extension an extra keeps: lower_ext of its name when it holds only a-z and 0-9, else none,
// so that a name from the server cannot carry a path into the file name.
std::string extra_extension(std::string_view name);

}  // namespace tn::usb
