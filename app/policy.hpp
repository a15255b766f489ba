#pragma once
// Which pages the program trusts, where the main window may navigate, and how device-permission
// requests are answered. The web application gets powers a browser tab lacks; these rules keep
// them on the maker's own pages.
#include <optional>
#include <string>
#include <string_view>

#include "app/url.hpp"
#include "shell/application.hpp"

namespace tn::app {

struct TrustedHosts {
  std::string web_host;
  std::string api_host;
};

// HTTPS and a host exactly one of the two; port, path, query and fragment do not matter.
bool is_trusted_origin(const Url& url, const TrustedHosts& hosts);
// The same against the program's own hosts.
bool is_trusted_origin(const Url& url);

// The web application's origin, and the hosts trusted (both may be widened by a trust override).
std::string web_origin();
TrustedHosts trusted_hosts();

enum class NavigationVerdict { Load, OpenOutside, Refuse };
NavigationVerdict navigation_verdict(std::string_view url, const TrustedHosts& hosts);

using shell::PermissionKind;
using shell::PermissionResponse;

std::string_view permission_kind_name(PermissionKind kind);
std::string_view permission_response_name(PermissionResponse response);

struct PermissionVerdict {
  PermissionResponse response;
  bool logged;  // microphone and camera requests are logged
};
// `page_url` is the address of the page the webview shows, when it could be read.
PermissionVerdict permission_verdict(PermissionKind kind, const std::optional<std::string>& page_url,
                                     std::string_view web_app_origin);

// The two handlers of window `main`.
bool on_navigation(const shell::Window& window, const std::string& url);
PermissionResponse on_permission_request(const shell::Window& window, PermissionKind kind);

}  // namespace tn::app
