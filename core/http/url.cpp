/*
 * Parses absolute URLs into the Url model the way browsers read them, and answers narrower
 * questions about raw URL texts. parse_url cleans the text and reads the scheme. For special
 * schemes it splits the authority into credentials, host and port. The host goes through
 * parse_host (bracketed IPv6, IDNA through libidn2, IPv4 number forms), and the remainder goes
 * through read_tail, which resolves dot segments and percent-encodes the path, query and fragment
 * with their own byte sets. The last four functions check the text itself, because the parser
 * forgives spellings that libcurl or a package address must not have.
 */
#include "core/http/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text/ascii.hpp"

namespace tn::http {
namespace {

// file has no port, so its -1 only marks the scheme special; a parsed port lies between 0 and
// 65535 and never equals it.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

std::optional<int> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecial) {
    if (name == scheme) return port;
  }
  return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a non-hex byte; ipv4_number also compares the result with its base, so 'a' is
// refused in a decimal part.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = text::lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a '%' with two hex digits after it is decoded: "%41" gives "A", while "a%2" and "%zz"
    // are copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// parse_host runs this check after percent-decoding, so an encoded delimiter such as "%2F" in a
// host is refused as well.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // The prefix picks the base: "0x1F" is 31, "017" is octal 15, "17" is 17, and "09" is refused
  // because 9 is no octal digit; a bare "0x" or "0" reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // The check runs after each digit, so a long digit string stops before the 64-bit value can
    // overflow; parse_ipv4 range-checks whatever passes.
    if (value > 0xffffffffull * 256) return std::nullopt;
  }
  return value;
}

// The host counts as IPv4 when its last label, after one trailing dot is dropped, is all decimal
// digits or a 0x number. "example.123" qualifies, and parse_ipv4 then refuses it because "example"
// is no number.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    auto dot = host.find('.');
    // The check comes before a fifth part is read, so "1.2.3.4.5" is refused.
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ASCII names with no "xn--" label are only lower-cased. Every other name goes through libidn2
// with nontransitional processing and NFC, so existing punycode labels get checked too; a libidn2
// error refuses the host.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = text::lower_ascii(domain);
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lowered;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string result = text::lower_ascii(out);
  idn2_free(out);
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  // A bracketed host is only screened for hex digits, ':' and '.', and it keeps its brackets in
  // lower case; "[]" is refused by the size check.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 3) return std::nullopt;
    for (char c : input.substr(1, input.size() - 2)) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    return text::lower_ascii(input);
  }
  // Decoding comes before IDNA and the forbidden-byte check, so "ex%61mple.com" becomes
  // "example.com".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  // A host that ends in a number becomes dotted-decimal IPv4 or is refused; it never stays a
  // domain name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Each set holds the bytes percent-encoded in its part of the URL. All sets include controls and
// bytes from 0x7F up, and the userinfo set adds delimiters to the path set.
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
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '|';
}

// Bytes in the set become upper-case "%XX" (a space gives "%20"). '%' is in no set, so existing
// escapes pass through unchanged.
template <class Set>
std::string encoded(std::string_view in, Set in_set) {
  std::string out;
  for (unsigned char c : in) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

using tn::text::equal_ignoring_ascii_case;
// Encoded dots count in either case: "%2E" acts as ".", and ".%2e" acts as "..".
bool single_dot(std::string_view s) { return s == "." || equal_ignoring_ascii_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// The path, query and fragment of `rest` (which begins with the path, "?", "#" or is empty).
void read_tail(std::string_view rest, Url& url) {
  auto path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  std::string_view after = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end);
  std::vector<std::string> segments;
  // One leading separator is dropped so that "/a/b" splits into "a" and "b"; a backslash separates
  // like a slash.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto sep = path.find_first_of("/\\", start);
    bool last = sep == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : sep - start);
    // ".." removes the previous segment. As the final segment it also leaves an empty one, which
    // keeps the trailing slash: "/a/b/.." gives "/a/", and "/.." gives "/".
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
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
  url.query.reset();
  url.fragment.reset();
  // The query runs from '?' to the first '#'. A '?' that appears after the '#' belongs to the
  // fragment.
  if (after.starts_with('?')) {
    auto hash = after.find('#');
    url.query =
        encoded(after.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1), in_query_set);
    after = hash == std::string_view::npos ? std::string_view() : after.substr(hash);
  }
  if (after.starts_with('#')) url.fragment = encoded(after.substr(1), in_fragment_set);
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

}  // namespace

bool Url::special() const { return default_port(scheme).has_value(); }

bool Url::same_origin(const Url& other) const {
  if (!special() || !other.special() || scheme == "file" || other.scheme == "file") return false;
  return scheme == other.scheme && host == other.host && port == other.port;
}

std::optional<Url> parse_url(std::string_view text) {
  std::string input = cleaned(text);
  Url url;
  url.text = input;
  auto colon = input.find(':');
  // The scheme must start with a letter and hold only letters, digits, '+', '-' and '.'; "HTTPS:"
  // is stored as "https".
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(text::lower_ascii(c));
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto port_default = default_port(url.scheme);
  bool special = port_default.has_value();
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // no authority: mailto:, data:, javascript: and the like
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // A colon before the last ']' lies inside an IPv6 literal: "[::1]:8080" splits at the final
  // colon, while "[::1]" has no port.
  auto bracket = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
    std::uint64_t port = 0;
    for (char c : port_text) {
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (!(port_default && static_cast<int>(port) == *port_default)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  if (host_text.empty()) {
    if (special && url.scheme != "file") return std::nullopt;
    if (url.scheme == "file") url.host = std::string();
    return url;
  }
  if (special) {
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    url.host = *host;
    if (url.scheme != "file") {
      // The username runs to the first ':' and the password takes the rest, so "u:p:q@h" gives "u"
      // and "p:q".
      if (auto at = rest.substr(0, end).rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = encoded(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), in_userinfo_set);
      }
      read_tail(end == std::string_view::npos ? std::string_view() : rest.substr(end), url);
    }
  } else {
    // A non-special host is kept as written, '%' included, and only screened for forbidden bytes.
    std::string opaque;
    for (unsigned char c : host_text) {
      if (c != '%' && forbidden_domain_char(c)) return std::nullopt;
      opaque.push_back(static_cast<char>(c));
    }
    url.host = opaque;
  }
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A reference starting with two separators, such as "//other/x", would name another authority, and
// one without a leading separator is relative; both are refused. Credentials of the base are not
// carried over.
std::optional<Url> resolve_path_reference(const Url& base, std::string_view reference) {
  std::string input = cleaned(reference);
  if (input.size() >= 2 && (input[0] == '/' || input[0] == '\\') && (input[1] == '/' || input[1] == '\\')) {
    return std::nullopt;
  }
  if (input.empty() || (input[0] != '/' && input[0] != '\\')) return std::nullopt;
  Url url;
  url.scheme = base.scheme;
  url.host = base.host;
  url.port = base.port;
  read_tail(input, url);
  // The text is the serialisation, unlike parse_url, which keeps the cleaned input.
  url.text = url.serialize();
  return url;
}

bool is_loopback_http(const Url& url) {
  if (url.scheme != "http" || !url.host) return false;
  const std::string& host = *url.host;
  if (host == "127.0.0.1" || host == "localhost") return true;
  // An IPv6 address may be written in several ways; ::1 is what they all must come to.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  in6_addr address{};
  const std::string inside = host.substr(1, host.size() - 2);
  return inet_pton(AF_INET6, inside.c_str(), &address) == 1 &&
         std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

bool is_loopback_http(std::string_view url) {
  const auto parsed = written_plainly(url) ? parse_url(url) : std::nullopt;
  return parsed && is_loopback_http(*parsed);
}

bool written_plainly(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
      })) {
    return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = url.substr(colon + 1);
  const auto slashes = std::min(rest.find_first_not_of('/'), rest.size());
  return slashes >= 1 && slashes <= 3 && slashes < rest.size() && rest[slashes] != '\\';
}

bool is_https_as_written(std::string_view url) {
  constexpr std::string_view kStart = "https://";
  if (url.size() <= kStart.size() || !equal_ignoring_ascii_case(url.substr(0, kStart.size()), kStart)) return false;
  if (url[kStart.size()] == '/') return false;
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == "https" && parsed->host;
}

bool begins_as_https(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == "https" && parsed->host;
}

}  // namespace tn::http
