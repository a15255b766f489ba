#pragma once
// The program's one URL model, read as browsers read URLs: the scheme, the host in the normalised
// form browsers use (lower case, international names in ASCII), the port and origin, and for the
// special schemes (http, https, ...) the credentials, the path after dot segments and
// percent-encoding, the query and the fragment. A text the program hands on (the API base, an
// address for the browser) is the serialisation of what it checked, never the input's spelling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tn::http {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::optional<std::string> host;    // normalised; absent for URLs without an authority
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string text;                   // the input with surrounding blanks, tabs and line breaks removed
  // Special schemes other than file only; percent-encoded as browsers write them.
  std::string username;
  std::string password;
  std::string path;  // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // Origins as browsers compare them; URLs of non-special schemes have an opaque origin that
  // equals nothing, not even another opaque origin.
  bool same_origin(const Url& other) const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // scheme://host[:port]
  std::string origin() const;
  // The whole URL written out again (special schemes other than file).
  std::string serialize() const;
};

// Reads an absolute URL; nullopt when it is not one, or when its host is not a valid host.
std::optional<Url> parse_url(std::string_view text);

// A path-absolute reference ("/a/b?c#d") against `base`: base's origin, the reference's path,
// query and fragment. None when the reference turns out to name another authority.
std::optional<Url> resolve_path_reference(const Url& base, std::string_view reference);

// Plain http to this machine: the host is 127.0.0.1, localhost or the IPv6 loopback address, on
// any port and path. Only a test build's stand-in servers are reached without TLS, and only there.
bool is_loopback_http(const Url& url);
bool is_loopback_http(std::string_view url);

// The text is a URL as libcurl takes it, which forgives less than browsers do: no blanks or
// control bytes anywhere, and one to three slashes after the scheme with the authority right after
// them (not "https:host", "https:////host" or "https:\\host"). The transport sends the text as
// written, so what it sends must be this.
bool written_plainly(std::string_view url);

// https with the host written right after "https://" (any case), as an address we fetch a
// package from is given: the spellings browsers forgive ("https:host", "https:///host", blanks
// before the scheme) are refused.
bool is_https_as_written(std::string_view url);

// https from a text that begins with "https://" exactly, as the updater's own configured address
// is written; the model's other forgiving readings ("https:///host") are kept.
bool begins_as_https(std::string_view url);

}  // namespace tn::http
