#pragma once
// A FAT volume label from free text.
#include <cstdint>
#include <string>
#include <string_view>

namespace tn::drive {

inline constexpr std::uint64_t kLabelLength = 11;
inline constexpr std::string_view kDefaultLabel = "THREADNEST";

// a-z upper-cased; A-Z, 0-9, "-" and "_" kept; a space becomes "_"; every other character
// (non-ASCII letters included) dropped; at most `max` characters; `fallback` when nothing is left.
std::string volume_label(std::string_view text, std::uint64_t max, std::string_view fallback);

}  // namespace tn::drive
