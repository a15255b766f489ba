#pragma once
// The release manifest on the download site:
//   {"version": "1.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/update/semver.hpp"

namespace tn::update {

// The platform key our packages are listed under.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // HTTPS only
  std::string signature;  // base64 of the .minisig text
};

struct ManifestError {
  std::string reason;
  std::string text() const { return "the release manifest is not valid: " + reason; }
};

std::expected<Release, ManifestError> read_manifest(std::string_view body);

}  // namespace tn::update
