#pragma once
// Planning a selection onto a drive: the drive's existing files, then the plan.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/api/records.hpp"
#include "core/data/usb_profiles.hpp"
#include "core/usb/usb_error.hpp"
#include "core/usb/usb_plan.hpp"

namespace tn::usb {

// How deep below the root the existing files are seen: a file in "EMB/Embf/Designs 1" is at 4.
inline constexpr int kExistingFilesDepth = 4;

// What the drive holds up to four levels below `root` (the root followed even when it is a link, no
// link below it followed, every error passed over; an unreadable root gives empty maps).
struct DriveNames {
  ExistingFiles files;  // the regular files
  // In the same form, the names held by anything else (folders, links): no file can take them.
  ExistingFiles others;
};
DriveNames drive_names(const std::filesystem::path& root);

// The regular files of `drive_names`.
ExistingFiles existing_files(const std::filesystem::path& root);

// The planner's view of the items: name, key (designer, U+0001, project, U+0001, folder), project.
std::vector<PlanItem> plan_items(std::span<const api::UsbItem> items);

// The bytes of every placement's item (an item placed twice counts twice); none when they add up
// past 2^64 - 1, or a placement names no item.
std::optional<std::uint64_t> plan_bytes(const UsbPlan& plan, std::span<const api::UsbItem> items);

// Walks the drive and plans; `invalid` when no profile has the id.
std::expected<UsbPlan, UsbError> plan_load(std::span<const api::UsbItem> items, std::string_view profile_id, bool split,
                                           const std::filesystem::path& root, const PlanFilter& filter,
                                           const data::UsbProfiles& rules = data::usb_profiles());

}  // namespace tn::usb
