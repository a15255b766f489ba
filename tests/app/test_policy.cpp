/*
 * Checks the navigation and permission rules against the two shipped hosts. is_trusted_origin
 * judges a parsed URL, and navigation_verdict sorts a top-level address into load, open outside or
 * refuse. loads_only_in_frames says what a frame may show that the window itself would not load.
 * navigation_answer combines these with whether a click started the navigation, answering for the
 * top frame and for frames separately. The permission tests check the names of kinds and responses
 * and which camera and microphone requests are left to the webview.
 */
#include "app/policy.hpp"

#include <gtest/gtest.h>

#include "app/deployment.hpp"

namespace tn::app {
namespace {

// Built from the deployment's web and API hosts, the same pair that each rule below is given.
const TrustedHosts kShipped{std::string(kWebHost), std::string(kApiHost)};

TEST(TrustedOrigin, OnlyHttpsOnExactlyOneOfTheTwoHosts) {
  struct Case {
    const char* url;
    bool trusted;
  };
  // Scheme and host match without regard to case, and percent-escapes and full-width letters count
  // after decoding; port, user part, path and fragment are ignored. A trailing dot, any added or
  // missing label, http, a non-ASCII letter and a host that only appears before an @ all fail.
  const Case cases[] = {
      {"https://app.threadnest.site/", true},
      {"https://app.threadnest.site:8443/any/path?q=1#frag", true},
      {"https://api.threadnest.site/api/import/jobs", true},
      {"HTTPS://APP.THREADNEST.SITE/", true},
      {"https://user@app.threadnest.site/", true},
      {"https://%61pp.threadnest.site/", true},
      {"https://ａｐｐ.threadnest.site/", true},  // full-width letters fold to ASCII
      {"http://app.threadnest.site/", false},
      {"wss://app.threadnest.site/", false},
      {"https://app.threadnest.site.evil.example/", false},
      {"https://evilapp.threadnest.site/", false},
      {"https://x.app.threadnest.site/", false},
      {"https://app.threadnest.site./", false},
      {"https://app.threadnest.sit/", false},
      {"https://threadnest.site/", false},
      {"https://app.threadnest.site@evil.example/", false},
      {"https://äpp.threadnest.site/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>hi</p>", false},
      {"javascript:alert(1)", false},
      {"mailto:help@app.threadnest.site", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = http::parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(is_trusted_origin(*url, kShipped), c.trusted);
  }
}

TEST(Navigation, TrustedLoadsWebSchemesGoOutsideTheRestIsRefused) {
  struct Case {
    const char* url;
    NavigationVerdict verdict;
  };
  // Only https to one of the two hosts loads; other http, https and mailto addresses open outside,
  // and every other scheme, the app's own included, is refused, as is an unreadable address.
  const Case cases[] = {
      {"https://app.threadnest.site/library", NavigationVerdict::Load},
      {"https://api.threadnest.site/", NavigationVerdict::Load},
      {"http://app.threadnest.site/", NavigationVerdict::OpenOutside},
      {"https://example.org/", NavigationVerdict::OpenOutside},
      {"mailto:help@threadnest.site", NavigationVerdict::OpenOutside},
      {"file:///home/user/design.pes", NavigationVerdict::Refuse},
      {"data:text/html,hi", NavigationVerdict::Refuse},
      {"javascript:alert(1)", NavigationVerdict::Refuse},
      {"ftp://example.org/", NavigationVerdict::Refuse},
      {"threadnest://app/index.html", NavigationVerdict::Refuse},
      {"not a url", NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(navigation_verdict(c.url, kShipped), c.verdict);
  }
}

TEST(Navigation, FramesMayShowOtherSitesAndThePagesOwnDocumentsButNeverOursOrFiles) {
  struct Case {
    const char* url;
    bool in_frames;
  };
  // Plain http on a shipped host counts as another site here; about:srcdoc may load in a frame
  // while about:blank may not.
  const Case cases[] = {
      {"https://example.org/embed", true},
      {"http://example.org/", true},
      {"http://app.threadnest.site/", true},
      {"about:srcdoc", true},
      {"data:text/html,<p>hi</p>", true},
      {"blob:https://app.threadnest.site/0b6f3c8e-1f43-4c1b-9a57-2f7d4c0d9e11", true},
      // Trusted pages load anywhere without this rule.
      {"https://app.threadnest.site/library", false},
      {"about:blank", false},
      {"mailto:help@threadnest.site", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"threadnest://app/index.html", false},
      {"ftp://example.org/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(loads_only_in_frames(c.url, kShipped), c.in_frames);
  }
}

TEST(Navigation, OnlyAClickTakesTheTopFrameOutsideFramesLoadWhatFramesMayShow) {
  using shell::NavigationChoice;
  constexpr auto Load = NavigationChoice::Load;
  constexpr auto Cancel = NavigationChoice::Cancel;
  constexpr auto Outside = NavigationChoice::OpenOutside;
  struct Case {
    const char* url;
    bool gesture;
    NavigationChoice top_frame;
    NavigationChoice frame;
  };
  // With a click, a frame-only http or https address sends the top frame outside, while
  // about:srcdoc and blob stay in. mailto goes outside only from the top frame with a click, and
  // frames cancel it.
  const Case cases[] = {
      {"https://app.threadnest.site/library", false, Load, Load},
      {"https://app.threadnest.site/library", true, Load, Load},
      // Without a click the top frame's load goes on as a frame's, to be held back at its reply.
      {"https://example.org/embed", false, Load, Load},
      {"https://example.org/embed", true, Outside, Load},
      {"http://app.threadnest.site/", true, Outside, Load},
      {"mailto:help@threadnest.site", true, Outside, Cancel},
      {"mailto:help@threadnest.site", false, Cancel, Cancel},
      {"about:srcdoc", true, Load, Load},
      {"blob:https://app.threadnest.site/0b6f3c8e-1f43-4c1b-9a57-2f7d4c0d9e11", false, Load, Load},
      {"about:blank", true, Cancel, Cancel},
      {"file:///etc/passwd", true, Cancel, Cancel},
      {"javascript:alert(1)", true, Cancel, Cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.gesture ? " with a gesture" : ""));
    auto answer = navigation_answer(c.url, c.gesture, kShipped);
    EXPECT_EQ(answer.top_frame, c.top_frame);
    EXPECT_EQ(answer.frame, c.frame);
  }
}

TEST(Permission, KindsHaveTheirNames) {
  const std::pair<PermissionKind, const char*> names[] = {
      {PermissionKind::Microphone, "microphone"},
      {PermissionKind::Camera, "camera"},
      {PermissionKind::Geolocation, "geolocation"},
      {PermissionKind::Notifications, "notifications"},
      {PermissionKind::ClipboardRead, "clipboard-read"},
      {PermissionKind::DisplayCapture, "display-capture"},
      {PermissionKind::Midi, "midi"},
      {PermissionKind::Sensors, "sensors"},
      {PermissionKind::MediaKeySystemAccess, "media-key-system-access"},
      {PermissionKind::LocalFonts, "local-fonts"},
      {PermissionKind::WindowManagement, "window-management"},
      {PermissionKind::PointerLock, "pointer-lock"},
      {PermissionKind::AutomaticDownloads, "automatic-downloads"},
      {PermissionKind::FileSystemAccess, "file-system-access"},
      {PermissionKind::Autoplay, "autoplay"},
      {PermissionKind::Other, "other"},
      {static_cast<PermissionKind>(99), "other"},
  };
  // A value outside the enum, such as 99, gets the same name as Other.
  for (const auto& [kind, name] : names) EXPECT_EQ(permission_kind_name(kind), name);
}

TEST(Permission, CameraAndMicrophoneOnlyForOurOriginOthersLeftToTheWebview) {
  struct Case {
    PermissionKind kind;
    std::optional<std::string> page;
    PermissionResponse response;
    bool logged;
  };
  const std::string ours = "https://app.threadnest.site/studio";
  // Camera and microphone are left at Default only when the page's origin equals kWebOrigin: an
  // explicit port 443 matches, but port 444, http and the API host do not, and a missing or
  // unreadable page is denied. Every camera and microphone request is logged, while other kinds
  // are Default and unlogged whatever the page.
  const Case cases[] = {
      {PermissionKind::Camera, ours, PermissionResponse::Default, true},
      {PermissionKind::Microphone, ours, PermissionResponse::Default, true},
      {PermissionKind::Microphone, "https://app.threadnest.site:443/x", PermissionResponse::Default, true},
      {PermissionKind::Microphone, "https://example.org/", PermissionResponse::Deny, true},
      {PermissionKind::Camera, "https://api.threadnest.site/", PermissionResponse::Deny, true},
      {PermissionKind::Camera, "http://app.threadnest.site/", PermissionResponse::Deny, true},
      {PermissionKind::Camera, "https://app.threadnest.site:444/", PermissionResponse::Deny, true},
      {PermissionKind::Camera, std::nullopt, PermissionResponse::Deny, true},
      {PermissionKind::Camera, "not a url", PermissionResponse::Deny, true},
      {PermissionKind::Geolocation, "https://example.org/", PermissionResponse::Default, false},
      {PermissionKind::Notifications, std::nullopt, PermissionResponse::Default, false},
      {PermissionKind::DisplayCapture, ours, PermissionResponse::Default, false},
      {PermissionKind::Other, "https://example.org/", PermissionResponse::Default, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(permission_kind_name(c.kind)) + " " + c.page.value_or("<none>"));
    auto verdict = permission_verdict(c.kind, c.page, kWebOrigin);
    EXPECT_EQ(verdict.response, c.response);
    EXPECT_EQ(verdict.logged, c.logged);
  }
  // An unreadable own origin denies the request even for a page on the web host.
  EXPECT_EQ(permission_verdict(PermissionKind::Camera, ours, "::not an origin").response, PermissionResponse::Deny);
}

TEST(Permission, ResponsesHaveTheirNames) {
  EXPECT_EQ(permission_response_name(PermissionResponse::Allow), "allow");
  EXPECT_EQ(permission_response_name(PermissionResponse::Deny), "deny");
  EXPECT_EQ(permission_response_name(PermissionResponse::Default), "default");
}

}  // namespace
}  // namespace tn::app
