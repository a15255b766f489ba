#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their precedence. Build metadata
// takes no part in precedence, and a pre-release sorts before its release.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // kept for display only

  // Precedence only: two versions that differ only in build metadata compare equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// The longest version text we take: every version names a folder of the install tree
// (versions/<version>), and a name must stay well within what a file system allows.
inline constexpr std::size_t kMaxVersionLength = 64;

// The version written exactly as semantic versioning allows (no leading "v", no leading zeros in
// numbers, no empty identifiers), or none.
std::optional<Version> parse_version(std::string_view text);

}  // namespace tn::update
