/*
 * Decides where every selected item goes on the drive and under which name. Designs are the items
 * whose extension is in the filter's or profile's formats, or embroidery when that list is empty;
 * each becomes a group with its companions, the first items sharing its key and folded stem with
 * an extension the profile pairs with it. Unclaimed non-embroidery items may become extras under
 * Instructions. A Working copy of the drive's folders hands out free names group by group and
 * records each one, so the order of the items decides which one keeps an unsuffixed name.
 */
#include "core/usb/usb_plan.hpp"
#include "core/text/ascii.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/names/file_names.hpp"
#include "core/text/white_space.hpp"

namespace tn::usb {
namespace {

using text::lower_ascii;

bool is_embroidery(std::string_view ext) { return names::file_kind(ext) == data::FileKind::Embroidery; }

// With no '/', find gives npos and substr takes the whole path.
std::string first_component(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// A design's index in the items and the indices of its companions, in the profile's companion
// order.
struct Group {
  std::size_t design = 0;
  std::vector<std::size_t> companions;
};

// The working copy of the drive: every folder's names (and the plan's so far), by folded path.
class Working {
 public:
  // Both maps are re-keyed and re-filled with ASCII-lowered text, so lookups fold case whatever
  // the caller passed.
  Working(const ExistingFiles& existing, const ExistingFiles& taken, std::uint64_t max_stem) : max_stem_(max_stem) {
    for (const auto& [folder, files] : existing) {
      auto& set = folders_[lower_ascii(folder)];
      for (const auto& name : files) set.insert(lower_ascii(name));
    }
    for (const auto& [folder, names] : taken) {
      auto& set = taken_[lower_ascii(folder)];
      for (const auto& name : names) set.insert(lower_ascii(name));
    }
  }

  // Counts only names from existing and from add; taken names take no room.
  std::size_t size(std::string_view folder) const {
    const auto it = folders_.find(lower_ascii(folder));
    return it == folders_.end() ? 0 : it->second.size();
  }

  // The first free candidate for the base in the folder, tested with every extension.
  std::string pick(const std::string& folder, const std::string& base, const std::vector<std::string>& exts) {
    const std::string folded_folder = lower_ascii(folder);
    // operator[] creates an empty set for a new folder, which add later fills.
    auto& set = folders_[folded_folder];
    static const std::unordered_set<std::string> kNone;
    const auto held = taken_.find(folded_folder);
    const auto& others = held == taken_.end() ? kNone : held->second;
    const std::string folded_base = lower_ascii(base);
    // Names are only ever added, so a candidate once taken for these extensions stays taken:
    // the search of a later group with the same base starts where the last one ended.
    std::string memo_key = folded_folder;
    // The memo key holds folder, base and the exact extension list: a group with other extensions
    // searches afresh from 1.
    memo_key += '\x01';
    memo_key += folded_base;
    for (const auto& e : exts) {
      memo_key += '\x01';
      memo_key += e;
    }
    std::uint64_t& next = next_suffix_[memo_key];
    // A new entry starts at 0; numbering starts at 1, which stands for the bare base.
    if (next == 0) next = 1;
    // Suffixed candidates cut the base to max_stem - 4 characters, leaving four for the dash and
    // the number: with max_stem 8, "Rosebud1" becomes "Rose-2"; with max_stem under 4 the
    // candidate is just "-2".
    const std::size_t prefix = max_stem_ < 4 ? 0 : static_cast<std::size_t>(max_stem_ - 4);
    std::string probe;
    // The loop has no bound: it ends only at a candidate free for every extension.
    for (std::uint64_t k = next;; ++k) {
      std::string folded_candidate = candidate(folded_base, k, prefix);
      bool free = true;
      for (const auto& e : exts) {
        // An empty extension probes the bare candidate, with no dot.
        probe = folded_candidate;
        if (!e.empty()) {
          probe += '.';
          probe += e;
        }
        // A candidate is refused when any member's name is held by a file or by anything else, so
        // a design and its companions always share one stem.
        if (set.contains(probe) || others.contains(probe)) {
          free = false;
          break;
        }
      }
      if (free) {
        next = k + 1;
        // The test uses the folded text, but the name returned keeps the base's own case.
        return candidate(base, k, prefix);
      }
    }
  }

  void add(const std::string& folder, const std::string& name) {
    folders_[lower_ascii(folder)].insert(lower_ascii(name));
  }

 private:
  static std::string candidate(const std::string& base, std::uint64_t k, std::size_t prefix) {
    // The first candidate is the base itself, with no suffix and no cut.
    if (k == 1) return base;
    std::string out = base.substr(0, std::min(prefix, base.size()));
    out += '-';
    out += std::to_string(k);
    return out;
  }

  std::uint64_t max_stem_;
  std::unordered_map<std::string, std::unordered_set<std::string>> folders_;
  // Names held by folders, links and the like: never given, never counted.
  std::unordered_map<std::string, std::unordered_set<std::string>> taken_;
  // The next suffix to try for each folder, base and extension list.
  std::unordered_map<std::string, std::uint64_t> next_suffix_;
};

// An empty extension gives the bare name, with no trailing dot.
std::string file_name(const std::string& candidate, const std::string& ext) {
  return ext.empty() ? candidate : candidate + "." + ext;
}

}  // namespace

// Absent formats stay absent, so build_plan uses the profile's list; an empty list given stays
// empty, which makes every embroidery file a design.
PlanFilter plan_filter(const std::optional<std::vector<std::string>>& formats, bool extras) {
  PlanFilter filter;
  if (formats) {
    filter.formats.emplace();
    filter.formats->reserve(formats->size());
    for (const auto& f : *formats) filter.formats->push_back(lower_ascii(f));
  }
  filter.extras = extras;
  return filter;
}

std::string extra_extension(std::string_view name) {
  std::string ext = names::lower_ext(name);
  for (char c : ext) {
    // Any character outside a-z and 0-9 drops the whole extension, and the extra is then named
    // without one.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

std::optional<std::size_t> next_extra(std::span<const PlanItem> items, const std::vector<bool>& claimed,
                                      std::size_t& position) {
  while (position < items.size()) {
    const std::size_t i = position++;
    if (claimed[i]) continue;
    if (is_embroidery(names::lower_ext(items[i].name))) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<UsbPlan> build_plan(std::string_view profile_id, std::span<const PlanItem> items, bool split,
                                  const ExistingFiles& existing, const PlanFilter& filter,
                                  const data::UsbProfiles& rules, const ExistingFiles& taken) {
  const data::Profile* profile = names::profile_by_id(rules.profiles, profile_id);
  // The only failure: an unknown profile id.
  if (!profile) return std::nullopt;
  const std::uint64_t limit = rules.folder_entry_limit;
  const std::uint64_t max_stem = rules.file_name.max_stem_length;

  // Designs.
  const std::vector<std::string>& formats = filter.formats ? *filter.formats : profile->formats;
  std::unordered_set<std::string> format_set;
  for (const auto& f : formats) format_set.insert(lower_ascii(f));
  // Extensions are lowered once per item and shared by the design test, the companion lookups and
  // the names.
  std::vector<std::string> exts(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) exts[i] = names::lower_ext(items[i].name);
  auto is_design = [&](std::size_t i) {
    return formats.empty() ? is_embroidery(exts[i]) : format_set.contains(exts[i]);
  };

  // Companions: the first item of each (key, folded stem, extension), found without a scan of
  // the whole selection per design.
  auto companion_key = [&](std::string_view key, std::string_view name, std::string_view ext) {
    std::string k(key);
    // A NUL byte separates the parts, since the key already uses U+0001 inside.
    k += '\0';
    k += lower_ascii(names::file_stem(name));
    k += '\0';
    k += ext;
    return k;
  };
  std::unordered_map<std::string, std::size_t> first_of;
  // The index is built only when the profile pairs some extension with companions.
  if (!profile->companions.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // try_emplace keeps the first index for a repeated key, so of two matching companions the
      // earlier item wins.
      first_of.try_emplace(companion_key(items[i].key, items[i].name, exts[i]), i);
    }
  }

  std::vector<Group> groups;
  std::vector<bool> claimed(items.size(), false);
  std::uint64_t claimed_count = 0;
  auto claim = [&](std::size_t i) {
    if (!claimed[i]) {
      claimed[i] = true;
      ++claimed_count;
    }
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A design is not skipped for being another design's companion, and a companion matched by two
    // designs is placed in both groups.
    if (!is_design(i)) continue;
    Group group{i, {}};
    if (const auto it = profile->companions.find(exts[i]); it != profile->companions.end()) {
      for (const auto& companion_ext : it->second) {
        const auto found = first_of.find(companion_key(items[i].key, items[i].name, companion_ext));
        if (found != first_of.end()) group.companions.push_back(found->second);
      }
    }
    // claim counts each index once, however many groups take it, so left_out stays exact.
    claim(i);
    for (std::size_t c : group.companions) claim(c);
    groups.push_back(std::move(group));
  }

  // Extras.
  std::vector<std::size_t> extras;
  if (filter.extras) {
    std::size_t position = 0;
    while (auto i = next_extra(items, claimed, position)) extras.push_back(*i);
  }

  // Room.
  Working working(existing, taken, max_stem);
  bool instructions_seen = false;
  for (const auto& [folder, files] : existing) {
    // An existing Instructions folder, matched in any case, already holds its root entry.
    if (text::equal_ignoring_ascii_case(first_component(folder), kInstructionsFolder)) instructions_seen = true;
  }
  // With no design folder the designs share the root with Instructions, so a new Instructions
  // folder costs one of the root's entries.
  const std::uint64_t instructions_entry =
      profile->design_folder.empty() && !extras.empty() && !instructions_seen ? 1 : 0;
  std::uint64_t design_entries = 0;
  for (const auto& g : groups) design_entries += 1 + g.companions.size();
  // Only the design folder's existing regular files count here, not names in taken.
  const std::uint64_t present = working.size(profile->design_folder);

  UsbPlan plan;
  // With limit 100, 60 design entries, 1 for Instructions and 40 present, 101 exceeds the limit.
  plan.over_limit = design_entries + instructions_entry + present > limit;
  plan.can_split = profile->subfolders;
  // Splitting needs the user's wish, a profile with subfolders, and an actual overflow.
  const bool splitting = split && profile->subfolders && plan.over_limit;

  // Design groups.
  std::map<std::string, std::uint64_t> counts;
  // n only grows, so a later group never returns to an earlier numbered folder even if it would
  // fit there.
  std::uint64_t n = 1;
  auto numbered = [&](std::uint64_t number) {
    std::string name = "Designs " + std::to_string(number);
    return profile->design_folder.empty() ? name : profile->design_folder + "/" + name;
  };
  std::vector<std::string> group_exts;
  for (const auto& g : groups) {
    const std::uint64_t members = 1 + g.companions.size();
    std::string folder = profile->design_folder;
    if (splitting) {
      folder = numbered(n);
      // A group larger than a folder may hold fits nowhere: it stays in the current folder
      // rather than searching without end.
      while (members <= limit && working.size(folder) + members > limit) folder = numbered(++n);
    }
    group_exts.clear();
    group_exts.push_back(exts[g.design]);
    for (std::size_t c : g.companions) group_exts.push_back(exts[c]);
    const std::string base = names::ascii_stem(names::file_stem(items[g.design].name), max_stem);
    // One stem for the whole group, free for every member's extension.
    const std::string candidate = working.pick(folder, base, group_exts);
    for (std::size_t m = 0; m < members; ++m) {
      const std::size_t index = m == 0 ? g.design : g.companions[m - 1];
      std::string name = file_name(candidate, group_exts[m]);
      // Each name is recorded before the next pick, so a later group with the same stem gets a
      // suffix.
      working.add(folder, name);
      plan.placements.push_back(Placement{folder, std::move(name), index});
      ++counts[folder];
    }
  }

  // Extras.
  for (std::size_t i : extras) {
    std::string folder(kInstructionsFolder);
    // Extras go into a subfolder named by the project unless it is blank; Instructions sits at the
    // root even when designs have their own folder.
    if (!text::is_blank(items[i].project)) folder += "/" + names::ascii_stem(items[i].project, max_stem);
    const std::vector<std::string> one{extra_extension(items[i].name)};
    const std::string base = names::ascii_stem(names::file_stem(items[i].name), max_stem);
    std::string name = file_name(working.pick(folder, base, one), one[0]);
    working.add(folder, name);
    plan.placements.push_back(Placement{std::move(folder), std::move(name), i});
  }

  plan.folders.reserve(counts.size());
  // counts is an ordered map, so folders come out sorted by path; extras never enter it.
  for (auto& [path, count] : counts) plan.folders.push_back(FolderCount{path, count});
  plan.extras = extras.size();
  // Items neither claimed nor extras: outside the formats, or extras turned off.
  plan.left_out = items.size() - claimed_count - extras.size();
  return plan;
}

}  // namespace tn::usb
