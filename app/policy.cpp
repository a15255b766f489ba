/*
 * Decides what the web view may do: which URLs load in the program, which open in the user's
 * browser, which are refused, and how device permissions are answered. Trust means https on the
 * web host or the API host, taken from trust_override when it gives a web host and from the
 * built-in constants otherwise. The on_* handlers and top_frame_may_show apply these rules to a
 * shell window, looking up the trusted hosts on each call.
 */
#include "app/policy.hpp"

#include <array>

#include "app/deployment.hpp"
#include "app/log.hpp"
#include "app/trust_override.hpp"

namespace tn::app {
namespace {

// Indexed by the PermissionKind value, so the order must follow the enum's. The last name,
// "other", also covers values beyond the table.
constexpr std::array<std::string_view, 16> kKindNames = {"microphone",
                                                         "camera",
                                                         "geolocation",
                                                         "notifications",
                                                         "clipboard-read",
                                                         "display-capture",
                                                         "midi",
                                                         "sensors",
                                                         "media-key-system-access",
                                                         "local-fonts",
                                                         "window-management",
                                                         "pointer-lock",
                                                         "automatic-downloads",
                                                         "file-system-access",
                                                         "autoplay",
                                                         "other"};

}  // namespace

bool is_trusted_origin(const http::Url& url, const TrustedHosts& hosts) {
  // Only the scheme and host are compared; the port and path are not.
  if (url.scheme != "https" || !url.host) return false;
  return *url.host == hosts.web_host || *url.host == hosts.api_host;
}

bool is_trusted_origin(const http::Url& url) { return is_trusted_origin(url, trusted_hosts()); }

TrustedHosts trusted_hosts() {
  auto trust = trust_override();
  // The override replaces both hosts only when it gives a web host; its API host is then taken as
  // given, even when empty.
  if (trust && !trust->web_host.empty()) return TrustedHosts{trust->web_host, trust->api_host};
  return TrustedHosts{std::string(kWebHost), std::string(kApiHost)};
}

std::string web_origin() {
  auto trust = trust_override();
  if (trust && !trust->web_origin.empty()) return trust->web_origin;
  return std::string(kWebOrigin);
}

// Trusted https loads in the program; any other http, https or mailto URL opens outside; an
// unparsable URL or any other scheme, such as file, is refused.
NavigationVerdict navigation_verdict(std::string_view text, const TrustedHosts& hosts) {
  auto url = http::parse_url(text);
  if (!url) return NavigationVerdict::Refuse;
  if (is_trusted_origin(*url, hosts)) return NavigationVerdict::Load;
  if (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto") {
    return NavigationVerdict::OpenOutside;
  }
  return NavigationVerdict::Refuse;
}

std::string_view permission_kind_name(PermissionKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : kKindNames.back();
}

std::string_view permission_response_name(PermissionResponse response) {
  switch (response) {
    case PermissionResponse::Allow: return "allow";
    case PermissionResponse::Deny: return "deny";
    case PermissionResponse::Default: return "default";
  }
  return "deny";
}

PermissionVerdict permission_verdict(PermissionKind kind, const std::optional<std::string>& page_url,
                                     std::string_view web_app_origin) {
  // Only microphone and camera are decided here; other kinds get the default answer and are not
  // logged.
  if (kind != PermissionKind::Microphone && kind != PermissionKind::Camera) {
    return {PermissionResponse::Default, false};
  }
  auto page = page_url ? http::parse_url(*page_url) : std::nullopt;
  auto ours = http::parse_url(web_app_origin);
  // Either URL failing to parse denies the request.
  if (!page || !ours) return {PermissionResponse::Deny, true};
  // Same origin as the web app gets the default answer; any other page is denied.
  return {page->same_origin(*ours) ? PermissionResponse::Default : PermissionResponse::Deny, true};
}

bool loads_only_in_frames(std::string_view text, const TrustedHosts& hosts) {
  auto url = http::parse_url(text);
  if (!url) return false;
  if (url->scheme == "http" || url->scheme == "https") return !is_trusted_origin(*url, hosts);
  // Compares the text after "about:", so only about:srcdoc loads in frames.
  if (url->scheme == "about") return std::string_view(url->text).substr(url->scheme.size() + 1) == "srcdoc";
  return url->scheme == "data" || url->scheme == "blob";
}

shell::NavigationAnswer navigation_answer(std::string_view url, bool user_gesture, const TrustedHosts& hosts) {
  using shell::NavigationChoice;
  auto verdict = navigation_verdict(url, hosts);
  // A trusted URL loads both in the top frame and in frames.
  if (verdict == NavigationVerdict::Load) return {NavigationChoice::Load, NavigationChoice::Load};
  // Without a gesture the top frame's load goes on as a frame's would, and is held back at its
  // reply.
  NavigationChoice in_frame = loads_only_in_frames(url, hosts) ? NavigationChoice::Load : NavigationChoice::Cancel;
  // An outside link clicked in the top frame opens in the browser. Without a click, it goes on as
  // a frame's load would: an untrusted https URL gives {Load, Load}, and top_frame_may_show holds
  // it back at its reply.
  if (verdict == NavigationVerdict::OpenOutside && user_gesture) return {NavigationChoice::OpenOutside, in_frame};
  return {in_frame, in_frame};
}

shell::NavigationAnswer on_navigation(const shell::Window&, const std::string& url, bool user_gesture) {
  return navigation_answer(url, user_gesture, trusted_hosts());
}

bool top_frame_may_show(const shell::Window& window, const std::string& url, bool user_gesture) {
  auto verdict = navigation_verdict(url, trusted_hosts());
  if (verdict == NavigationVerdict::Load) return true;
  // A click's load that only turned out at its reply to be another site's (a redirect).
  if (verdict == NavigationVerdict::OpenOutside && user_gesture) window.application().open_uri(url);
  return false;
}

void on_new_window(const shell::Window& window, const std::string& url, bool user_gesture) {
  // Any URL that is not refused opens outside when clicked, trusted ones included; a new window is
  // never made.
  if (user_gesture && navigation_verdict(url, trusted_hosts()) != NavigationVerdict::Refuse) {
    window.application().open_uri(url);  // what the opener reports changes nothing here
  }
}

PermissionResponse on_permission_request(const shell::Window& window, PermissionKind kind) {
  // Judged against the window's current page and the web origin, which may come from the trust
  // override.
  auto verdict = permission_verdict(kind, window.url(), web_origin());
  if (verdict.logged) {
    log::write(log::Level::Info, "threadnest_desktop", "device permission asked",
               {log::display("kind", std::string(permission_kind_name(kind))),
                log::display("response", std::string(permission_response_name(verdict.response)))});
  }
  return verdict.response;
}

}  // namespace tn::app
