#include "app/windows.hpp"

#include <gtest/gtest.h>

namespace tn::app {
namespace {

TEST(WindowScripts, SplashMarkerCarriesTheVersion) {
  EXPECT_EQ(splash_script(), "window.__TN_SPLASH__ = { version: \"1.3.0\" };");
}

TEST(WindowScripts, DesktopMarkerIsDefinedFrozenOnlyOnTheGivenOrigin) {
  EXPECT_EQ(desktop_marker_script("https://app.threadnest.site"),
            "if (location.origin === \"https://app.threadnest.site\") { Object.defineProperty(window, "
            "'__THREADNEST_DESKTOP__', { value: Object.freeze({ version: \"1.3.0\", platform: \"linux\", channel: "
            "\"direct\", features: Object.freeze([\"importZip\",\"media\",\"screenShare\",\"openInBrowser\","
            "\"downloads\"]) }), configurable: false, writable: false }); }");
}

TEST(WindowScripts, EveryWindowGetsTheProductTitle) {
  shell::WindowOptions options;
  options.title = "something else";
  EXPECT_EQ(with_product_title(options).title, "Threadnest");
}

}  // namespace
}  // namespace tn::app
