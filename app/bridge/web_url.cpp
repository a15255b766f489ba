/*
 * Reads absolute http(s) URLs and path-absolute references into WebUrl, normalising and
 * percent-encoding each part as browsers do. `parse_web_url` first strips the text, lets
 * `parse_url` supply the scheme, host and port, and then re-reads the same text for userinfo and
 * the tail. `read_tail` splits the path on "/" and "\", resolves plain and percent-encoded dot
 * segments, and encodes each part with its own character set. `resolve_path_reference` reuses
 * `read_tail` on the base's scheme, host and port.
 */
#include "app/bridge/web_url.hpp"

#include <fmt/format.h>

#include <vector>

#include "app/url.hpp"

namespace tn::app::bridge {
namespace {

// Control bytes, DEL and every byte from 0x7F up are caught here, so each byte of a multi-byte
// UTF-8 character is encoded on its own.
bool c0_or_high(unsigned char c) { return c < 0x20 || c >= 0x7F; }
bool in_query_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
         c == '`' || c == '{' || c == '}';
}
bool in_fragment_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_userinfo_set(unsigned char c) {
  // The userinfo set is the path set plus "/", ":", ";", "=", "@", "[", "\", "]" and "|".
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '|';
}

template <class Set>
std::string encoded(std::string_view in, Set in_set) {
  std::string out;
  for (unsigned char c : in) {
    if (in_set(c)) {
      // Each byte becomes "%" and two uppercase hex digits, for example a space becomes "%20". A
      // "%" is not in any set, so existing escapes such as "%2e" stay as written.
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only `a` is lowered, so `b` must already be lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}
bool single_dot(std::string_view s) { return s == "." || lower_equals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || lower_equals(s, ".%2e") || lower_equals(s, "%2e.") || lower_equals(s, "%2e%2e");
}

// Tabs and line breaks are dropped anywhere, blanks and controls around the text.
std::string cleaned(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The path, query and fragment of `rest` (which begins with the path, "?", "#" or is empty).
void read_tail(std::string_view rest, WebUrl& url) {
  auto path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  std::string_view after = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
  std::vector<std::string> segments;
  // Only one leading separator is dropped. After that a backslash splits segments just as "/"
  // does.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto sep = path.find_first_of("/\\", start);
    bool last = sep == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : sep - start);
    // ".." removes the previous segment. As the last segment it also leaves an empty one, so
    // "/a/b/.." traces to segments [a, ""] and the path "/a/".
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      // "." is dropped, and as the last segment it leaves a trailing slash, so "/a/." becomes
      // "/a/".
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encoded(segment, in_path_set));
    }
    if (last) break;
    start = sep + 1;
  }
  url.path.clear();
  for (const auto& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path.push_back('/');
  // Query and fragment are cleared first, so a tail without "?" or "#" leaves neither set.
  url.query.reset();
  url.fragment.reset();
  if (after.starts_with('?')) {
    auto hash = after.find('#');
    // The query runs up to the first "#": "?a b#c" gives the query "a%20b" and the fragment "c".
    url.query = encoded(after.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                        in_query_set);
    after = hash == std::string_view::npos ? std::string_view() : after.substr(hash);
  }
  if (after.starts_with('#')) url.fragment = encoded(after.substr(1), in_fragment_set);
}

}  // namespace

std::string WebUrl::origin() const {
  // The origin leaves out the credentials and path. The port appears only when stored.
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    // A password is written only when it is non-empty. A password without a username serialises as
    // ":pw@".
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  std::string input = cleaned(text);
  auto parsed = parse_url(input);
  // Only http and https URLs that have a host are kept.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return std::nullopt;
  WebUrl url;
  url.scheme = parsed->scheme;
  url.host = *parsed->host;
  url.port = parsed->port;
  // The text after the scheme's ":" is read again here for userinfo, path, query and fragment. Any
  // number of leading slashes or backslashes before the authority is skipped.
  std::string_view rest = std::string_view(input).substr(input.find(':') + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the userinfo, so "a:b@c@host" gives the username "a" and the password
  // "b%40c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    // The first ":" splits the user from the password, so later colons stay in the password and
    // are encoded.
    url.username = encoded(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), in_userinfo_set);
  }
  read_tail(end == std::string_view::npos ? std::string_view() : rest.substr(end), url);
  return url;
}

std::optional<WebUrl> resolve_path_reference(const WebUrl& base, std::string_view reference) {
  std::string input = cleaned(reference);
  // A reference starting with two separators in any mix names another authority and gets none.
  if (input.size() >= 2 && (input[0] == '/' || input[0] == '\\') && (input[1] == '/' || input[1] == '\\')) {
    return std::nullopt;
  }
  // A reference must start with "/" or "\". Empty or relative references get none.
  if (input.empty() || (input[0] != '/' && input[0] != '\\')) return std::nullopt;
  WebUrl url;
  url.scheme = base.scheme;
  url.host = base.host;
  url.port = base.port;
  read_tail(input, url);
  return url;
}

}  // namespace tn::app::bridge
