#pragma once
// Which pages the program trusts, where the main window may navigate, and how device-permission
// requests are answered. The web application gets powers a browser tab lacks; these rules keep
// them on the maker's own pages.
#include <optional>
#include <string>
#include <string_view>

#include "core/http/url.hpp"
#include "shell/application.hpp"

namespace tn::app {

struct TrustedHosts {
  std::string web_host;
  std::string api_host;
};

// HTTPS and a host exactly one of the two; port, path, query and fragment do not matter.
bool is_trusted_origin(const http::Url& url, const TrustedHosts& hosts);
// The same against the program's own hosts.
bool is_trusted_origin(const http::Url& url);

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

// Pages a frame of a trusted page may show inside it, though the top frame never shows them: other
// sites' pages over HTTP(S), and the documents a page makes itself (about:srcdoc, data:, blob:).
// Not about:blank: the engine loads it in the top frame without a reply to hold it back at (a
// frame's about:blank is its first, empty document anyway).
bool loads_only_in_frames(std::string_view url, const TrustedHosts& hosts);

// What becomes of a navigation to `url` in the top frame and in a frame.
shell::NavigationAnswer navigation_answer(std::string_view url, bool user_gesture, const TrustedHosts& hosts);

// The handlers of window `main`. A page of another site goes to the system's browser only from
// the top frame and only when a user gesture started its load (a frame of another site that a
// page embeds, or a script, must not open browser tabs by itself); in a frame it loads, as frames
// may show it. The top frame shows trusted pages only: whether it shows a page is decided by
// `top_frame_may_show` when the reply arrives.
shell::NavigationAnswer on_navigation(const shell::Window& window, const std::string& url, bool user_gesture);
bool top_frame_may_show(const shell::Window& window, const std::string& url, bool user_gesture);
// A new window never opens inside; one asked for by a click opens in the system's browser.
void on_new_window(const shell::Window& window, const std::string& url, bool user_gesture);
PermissionResponse on_permission_request(const shell::Window& window, PermissionKind kind);

}  // namespace tn::app
