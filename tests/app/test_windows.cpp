/*
 * Checks the scripts put into windows and the page shown when a load fails. The splash marker
 * carries the app version. The desktop marker defines a frozen, read-only window property only
 * when the page's origin matches. Every window's title is replaced with the product title.
 * unreachable_page_url sends failed loads of https pages on the known hosts to the app's own
 * unreachable page, with the reason and retry origin percent-encoded. Any other failed URL gives
 * no page.
 */
#include "app/windows.hpp"

#include <gtest/gtest.h>

namespace tn::app {
namespace {

TEST(WindowScripts, SplashMarkerCarriesTheVersion) {
  EXPECT_EQ(splash_script(), "window.__TN_SPLASH__ = { version: \"1.3.0\" };");
}

// The property can be neither changed nor redefined, and the guard means other origins never see
// it.
TEST(WindowScripts, DesktopMarkerIsDefinedFrozenOnlyOnTheGivenOrigin) {
  EXPECT_EQ(desktop_marker_script("https://app.threadnest.site"),
            "if (location.origin === \"https://app.threadnest.site\") { Object.defineProperty(window, "
            "'__THREADNEST_DESKTOP__', { value: Object.freeze({ version: \"1.3.0\", platform: \"linux\", channel: "
            "\"direct\", features: Object.freeze([\"importZip\",\"media\",\"screenShare\",\"openInBrowser\","
            "\"downloads\"]) }), configurable: false, writable: false }); }");
}

// Whatever title the options carry is overwritten.
TEST(WindowScripts, EveryWindowGetsTheProductTitle) {
  shell::WindowOptions options;
  options.title = "something else";
  EXPECT_EQ(with_product_title(options).title, "Threadnest");
}

TEST(UnreachablePage, AFailedLoadOfATrustedPageGoesToOurPageWithTheReasonAndTheOrigin) {
  const TrustedHosts hosts{"app.threadnest.site", "api.threadnest.site"};
  const std::string origin = "https://app.threadnest.site";
  using Time = std::chrono::system_clock::time_point;
  struct Case {
    const char* failed;
    const char* reason;
    std::optional<std::string> page;
    std::optional<Time> tried_again = std::nullopt;
  };
  // Any port or path on a known host counts. retry is always the given origin with a slash, not
  // the failed URL. The reason is percent-encoded byte by byte, including UTF-8 quotes, markup, &,
  // = and #.
  const Case cases[] = {
      {"https://app.threadnest.site/", "Error resolving \u201capp.threadnest.site\u201d: Name or service not known",
       "threadnest://app/unreachable.html?reason=Error%20resolving%20%E2%80%9Capp.threadnest.site%E2%80%9D%3A%20Name%"
       "20or%20service%20not%20known&retry=https%3A%2F%2Fapp.threadnest.site%2F"},
      // Markup and the query's own separators travel as text.
      {"https://api.threadnest.site:8443/library?x=1", "<b>a&b=c</b>#",
       "threadnest://app/unreachable.html?reason=%3Cb%3Ea%26b%3Dc%3C%2Fb%3E%23&retry=https%3A%2F%2Fapp.threadnest."
       "site%2F"},
      {"https://app.threadnest.site/x", "",
       "threadnest://app/unreachable.html?reason=&retry=https%3A%2F%2Fapp."
       "threadnest.site%2F"},
      // Another try from our page: the page says when it was.
      {"https://app.threadnest.site/", "Could not connect",
       "threadnest://app/unreachable.html?reason=Could%20not%20connect&retry=https%3A%2F%2Fapp.threadnest.site%2F"
       "&tried=1714000000123",
       Time(std::chrono::milliseconds(1714000000123))},
      // Pages that never show in the main window leave the page that was there.
      {"https://example.org/", "Could not connect", std::nullopt},
      {"https://example.org/", "Could not connect", std::nullopt, Time(std::chrono::milliseconds(1))},
      {"http://app.threadnest.site/", "Could not connect", std::nullopt},
      {"not a url", "Could not connect", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    // tried, when given, is written as milliseconds since the clock's epoch. It is added only when
    // a page is returned at all.
    EXPECT_EQ(unreachable_page_url(c.failed, c.reason, origin, hosts, c.tried_again), c.page);
  }
}

}  // namespace
}  // namespace tn::app
