#pragma once
// The parts of an http(s) URL that the bridge must get exactly as a browser would: the path after
// dot segments and percent-encoding, the query, the fragment and the text they serialise to. The
// text we hand on (as the API base, or to the browser) is always this serialisation, never the
// page's own spelling, so that what was checked is what is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tn::app::bridge {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string path;                   // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // scheme://host[:port]
  std::string origin() const;
  std::string serialize() const;
};

// An absolute http or https URL; none for anything else or a URL that does not parse.
std::optional<WebUrl> parse_web_url(std::string_view text);

// A path-absolute reference ("/a/b?c#d") against `base`: base's origin, the reference's path,
// query and fragment. None when the reference turns out to name another authority.
std::optional<WebUrl> resolve_path_reference(const WebUrl& base, std::string_view reference);

}  // namespace tn::app::bridge
