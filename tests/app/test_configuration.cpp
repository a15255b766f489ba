/*
 * Checks the program's built-in configuration: converting icon pixels, reading version strings,
 * and the generated context with its fixed names, updater settings, capability, ordered page
 * scripts, default icon and pages.
 */
#include "app/configuration.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/deployment.hpp"

namespace tn::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each 4-byte pixel has its blue and red bytes swapped. Only when every alpha is zero does the
// mask set alpha: the first mask byte at the pixel's offset gives 255 when it is 0 and 0
// otherwise, and pixels past the mask keep alpha 0.
TEST(IconPixels, BgraBecomesRgbaAndAllZeroAlphaTakesTheMask) {
  struct Case {
    const char* name;
    Bytes colour;
    Bytes mask;
    Bytes rgba;
  };
  const Case cases[] = {
      {"own alpha kept, mask ignored",
       {1, 2, 3, 128, 4, 5, 6, 0},
       {0, 0, 0, 0, 255, 0, 0, 0},
       {3, 2, 1, 128, 6, 5, 4, 0}},
      {"all zero alpha: black mask is opaque, the rest transparent",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {0, 9, 9, 9, 255, 0, 0, 0},
       {3, 2, 1, 255, 6, 5, 4, 0}},
      {"shorter mask covers only its pixels", {1, 2, 3, 0, 4, 5, 6, 0}, {0, 0, 0, 0}, {3, 2, 1, 255, 6, 5, 4, 0}},
      {"no mask leaves alpha as it is", {1, 2, 3, 0}, {}, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is one pixel row high, and its width is the colour length divided by four.
    auto icon = icon_pixels(c.colour, c.mask, std::uint32_t(c.colour.size() / 4), 1);
    EXPECT_EQ(icon.rgba, c.rgba);
    EXPECT_EQ(icon.width, c.colour.size() / 4);
    EXPECT_EQ(icon.height, 1u);
  }
}

// Only three dot-separated numbers are read, with no leading zeros, no missing part and no suffix.
TEST(Version, ReadsOnlyPlainSemanticVersions) {
  auto v = parse_version("1.3.0");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->text(), "1.3.0");
  for (const char* bad : {"", "1.3", "1.3.0.0", "01.3.0", "1.x.0", "1.3.0-beta", "1..0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(Context, CarriesTheProgramsFixedValues) {
  auto context = generate_context();
  EXPECT_EQ(context.product_name, "Threadnest");
  EXPECT_EQ(context.identifier, "com.threadnest.desktop");
  EXPECT_EQ(desktop_file_id(), "com.threadnest.desktop.desktop");
  EXPECT_EQ(context.package.name, "Threadnest");
  EXPECT_EQ(context.package.package_name, "threadnest-desktop");
  EXPECT_EQ(context.package.version.text(), "1.3.0");
  const auto& updater = context.plugin_settings.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("endpoints")[0], "https://get.threadnest.site/downloads/linux/latest.json");
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(context.plugin_settings.size(), 1u);
  EXPECT_EQ(context.capability.name, "remote");
  EXPECT_EQ(context.capability.windows, std::vector<std::string>{"main"});
  EXPECT_FALSE(context.capability.local);
  EXPECT_EQ(context.capability.remote_url_patterns, std::vector<std::string>{std::string(kWebOrigin) + "/*"});
  ASSERT_EQ(context.page_scripts.size(), 6u);
  const char* order[] = {"core", "clipboard", "dialogs", "opener", "updater", "window-state"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(context.page_scripts[i].facility, order[i]);
  ASSERT_TRUE(context.default_icon.has_value());
  // The default icon's buffer holds four bytes per pixel across width times height.
  EXPECT_EQ(context.default_icon->rgba.size(),
            std::size_t{context.default_icon->width} * context.default_icon->height * 4);
  EXPECT_EQ(context.pages.size(), 3u);
}

}  // namespace
}  // namespace tn::app
