/*
 * Checks the pages built into the program: the order of tries lookup_page makes over a table of
 * stored pages, the refusal of bad input by brotli_decompress, and the pages page_source serves
 * from embedded_pages, decompressed and with their content types. The page tests look for fixed
 * fragments in the served text, and the logo test reads the PNG header fields directly.
 */
#include "app/pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tn::app {
namespace {

TEST(Pages, LookupTriesPathThenHtmlThenIndexThenTheRootPage) {
  const StoredPage table[] = {
      {"/index.html", "text/html", "root"},
      {"/logo.png", "image/png", "logo"},
      {"/guide.html", "text/html", "guide"},
      {"/help/index.html", "text/html", "help"},
  };
  struct Case {
    const char* path;
    const char* found;
  };
  // Extensionless paths find their .html file or folder index; anything else, including a wrong
  // letter case or a path without its leading slash, falls back to /index.html.
  const Case cases[] = {
      {"/index.html", "root"}, {"/logo.png", "logo"}, {"/guide", "guide"},   {"/help", "help"},
      {"/", "root"},           {"/missing", "root"},  {"/LOGO.PNG", "root"}, {"logo.png", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const StoredPage* page = lookup_page(table, c.path);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->stored, c.found);
  }
  const StoredPage without_root[] = {{"/logo.png", "image/png", "logo"}};
  // With no /index.html to fall back on, an unknown path finds nothing.
  EXPECT_EQ(lookup_page(without_root, "/missing"), nullptr);
}

TEST(Pages, DamagedCompressedBytesAreRefused) {
  EXPECT_FALSE(brotli_decompress("this is not brotli at all").has_value());
  // Empty input is refused too rather than taken as an empty page.
  EXPECT_FALSE(brotli_decompress("").has_value());
}

TEST(Pages, TheSplashPageIsServedAsWritten) {
  auto source = page_source(embedded_pages());
  auto page = source("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  const std::string& html = page->bytes;
  for (const char* part :
       {"<!doctype html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">",
        "content=\"width=device-width, initial-scale=1\"", "<title>Threadnest</title>", "class=\"glow g1\"",
        "class=\"card\" role=\"status\" aria-live=\"polite\"", "src=\"logo.png\" alt=\"Threadnest\"",
        "Every design you own, safe and easy to find.", "id=\"status\">Opening your library…", "id=\"ver\">Version<",
        "prefers-reduced-motion", "Threading the needle…", "Almost ready…", "2200"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // Served whole, compressed smaller than served.
  EXPECT_LT(embedded_pages()[0].stored.size(), html.size());
}

TEST(Pages, TheUnreachablePageReadsItsReasonAsTextAndOffersToTryAgain) {
  auto page = page_source(embedded_pages())("/unreachable.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  const std::string& html = page->bytes;
  for (const char* part : {"<title>Threadnest</title>", "class=\"glow g1\"", "src=\"logo.png\" alt=\"Threadnest\"",
                           "Your library could not be reached", ">Try again</button>", "textContent=q.get(\"reason\")",
                           "q.get(\"retry\")"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // The reason is set only as text, and no innerHTML appears anywhere on the page.
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);
}

// Reads four bytes starting at at as a big-endian unsigned number, casting each char through
// uint8_t so that high bytes are not sign-extended.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(Pages, TheLogoIsA560By412RgbaPngWithColourAndDensityChunks) {
  auto page = page_source(embedded_pages())("/logo.png");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "image/png");
  const std::string& png = page->bytes;
  // The 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, which holds the width at
  // 16, height at 20, bit depth at 24, colour type at 25 and interlace at 28.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(be32(png, 16), 560u);
  EXPECT_EQ(be32(png, 20), 412u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced
  for (const char* chunk : {"sRGB", "gAMA", "pHYs"}) EXPECT_NE(png.find(chunk), std::string::npos) << chunk;
  // A chunk's data begins four bytes after its type name, and the first text match is taken as the
  // chunk.
  auto phys = png.find("pHYs");
  EXPECT_EQ(be32(png, phys + 4), 3779u);
  EXPECT_EQ(be32(png, phys + 8), 3779u);
  EXPECT_EQ(be32(png, png.find("gAMA") + 4), 45455u);
}

}  // namespace
}  // namespace tn::app
