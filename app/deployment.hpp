#pragma once
// Values shared with the web application and the API: the two hosts we trust and the prefix the
// web application gives our sign-in tokens. Changing one here changes it everywhere.
#include <string_view>

namespace tn::app {

// The web application's host and origin (what window `main` loads).
inline constexpr std::string_view kWebHost = "app.threadnest.site";
inline constexpr std::string_view kWebOrigin = "https://app.threadnest.site";
// The API's host.
inline constexpr std::string_view kApiHost = "api.threadnest.site";
// The maker's download site, where the release manifest lives.
inline constexpr std::string_view kDownloadHost = "get.threadnest.site";
// The four characters every desktop sign-in token begins with.
inline constexpr std::string_view kTokenPrefix = "tnd_";

static_assert(kWebHost.size() == 19 && kApiHost.size() == 19, "both trusted hosts have 19 characters");
static_assert(kWebOrigin.substr(8) == kWebHost, "the origin is the web host over HTTPS");
static_assert(kTokenPrefix.size() == 4);

}  // namespace tn::app
