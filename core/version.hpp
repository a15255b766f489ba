#pragma once
// The one place the program's version and names are written; everything else reads them here.
#include <string_view>

namespace tn {

inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kProductName = "Threadnest";
inline constexpr std::string_view kIdentifier = "com.threadnest.desktop";
inline constexpr std::string_view kPackageName = "threadnest-desktop";
inline constexpr std::string_view kUserAgent = "Threadnest-Desktop/1.3.0";

}  // namespace tn
