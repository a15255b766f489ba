#include "app/policy.hpp"

#include <array>
#include <mutex>

#include "app/deployment.hpp"
#include "app/log.hpp"

namespace tn::app {
namespace {

#ifdef TN_TEST_TRUST_LOCAL
std::mutex g_test_mutex;
std::optional<std::string> g_test_origin;
std::optional<std::string> g_test_host;
std::string g_test_api_host;
#endif

constexpr std::array<std::string_view, 16> kKindNames = {
    "microphone", "camera", "geolocation", "notifications", "clipboard-read", "display-capture",
    "midi", "sensors", "media-key-system-access", "local-fonts", "window-management",
    "pointer-lock", "automatic-downloads", "file-system-access", "autoplay", "other"};

}  // namespace

bool is_trusted_origin(const Url& url, const TrustedHosts& hosts) {
  if (url.scheme != "https" || !url.host) return false;
  return *url.host == hosts.web_host || *url.host == hosts.api_host;
}

bool is_trusted_origin(const Url& url) {
#ifdef TN_TEST_TRUST_LOCAL
  std::lock_guard lock(g_test_mutex);
  if (g_test_host) return is_trusted_origin(url, TrustedHosts{*g_test_host, g_test_api_host});
#endif
  return is_trusted_origin(url, TrustedHosts{kWebHost, kApiHost});
}

std::string web_origin() {
#ifdef TN_TEST_TRUST_LOCAL
  std::lock_guard lock(g_test_mutex);
  if (g_test_origin) return *g_test_origin;
#endif
  return std::string(kWebOrigin);
}

TrustedHosts trusted_hosts() {
#ifdef TN_TEST_TRUST_LOCAL
  std::lock_guard lock(g_test_mutex);
  if (g_test_host) return TrustedHosts{*g_test_host, g_test_api_host};
#endif
  return TrustedHosts{kWebHost, kApiHost};
}

#ifdef TN_TEST_TRUST_LOCAL
void set_test_hosts(std::string origin, std::string api_host) {
  auto url = parse_url(origin);
  std::lock_guard lock(g_test_mutex);
  g_test_host = url && url->host ? std::optional<std::string>(*url->host) : std::nullopt;
  g_test_origin = std::move(origin);
  g_test_api_host = std::move(api_host);
}
#endif

NavigationVerdict navigation_verdict(std::string_view text, const TrustedHosts& hosts) {
  auto url = parse_url(text);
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
  if (kind != PermissionKind::Microphone && kind != PermissionKind::Camera) {
    return {PermissionResponse::Default, false};
  }
  auto page = page_url ? parse_url(*page_url) : std::nullopt;
  auto ours = parse_url(web_app_origin);
  if (!page || !ours) return {PermissionResponse::Deny, true};
  return {page->same_origin(*ours) ? PermissionResponse::Default : PermissionResponse::Deny, true};
}

bool on_navigation(const shell::Window& window, const std::string& url, bool user_gesture) {
  switch (navigation_verdict(url, trusted_hosts())) {
    case NavigationVerdict::Load: return true;
    case NavigationVerdict::OpenOutside:
      // What the opener reports changes nothing here.
      if (user_gesture) window.application().open_uri(url);
      return false;
    case NavigationVerdict::Refuse: return false;
  }
  return false;
}

PermissionResponse on_permission_request(const shell::Window& window, PermissionKind kind) {
  auto verdict = permission_verdict(kind, window.url(), web_origin());
  if (verdict.logged) {
    log::write(log::Level::Info, "threadnest_desktop", "device permission asked",
               {log::display("kind", std::string(permission_kind_name(kind))),
                log::display("response", std::string(permission_response_name(verdict.response)))});
  }
  return verdict.response;
}

}  // namespace tn::app
