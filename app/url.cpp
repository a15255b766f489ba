/*
 * Parses URL text into scheme, host and port after rules of the WHATWG URL standard; path, query
 * and fragment are not split out, only the cleaned text is kept. Special schemes skip their
 * slashes and have the host percent-decoded, turned to ASCII through libidn2, checked for
 * forbidden characters and, when it ends in a number, normalised as IPv4. A port equal to the
 * scheme's default is dropped, so same_origin can compare ports directly.
 */
#include "app/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tn::app {
namespace {

// Special schemes and their default ports; `file` has none, and -1 only marks it special.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

std::optional<int> default_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecial) {
    if (name == scheme) return port;
  }
  return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A `%` not followed by two hex digits stays literal: "%41" becomes "A", while "%4" at the end
    // is kept as is.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  // Control characters, space and DEL are forbidden along with the listed punctuation.
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // Stops once the value passes 2^32 times 256, so long digit runs cannot overflow; any such
    // value would fail the later range check anyway.
    if (value > 0xffffffffull * 256) return std::nullopt;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // The last label, after one trailing dot is dropped, counts as a number when it is all decimal
  // digits or hex with a 0x prefix: "a.1" does, "a.b1" does not.
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    auto dot = host.find('.');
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

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered.push_back(lower(c));
  bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  // Plain ASCII names are only lowercased; non-ASCII names or ones with an xn-- label go through
  // libidn2, and its failure rejects the host.
  if (ascii && !punycode) return lowered;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  for (char& c : result) c = lower(c);
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    // A bracketed host is only checked for hex digits, colons and dots and kept lowercased with
    // its brackets; it is not parsed as an IPv6 address.
    if (!input.ends_with(']') || input.size() < 3) return std::nullopt;
    for (char c : input.substr(1, input.size() - 2)) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    std::string out;
    for (char c : input) out.push_back(lower(c));
    return out;
  }
  // Decoding comes first, so an encoded forbidden character such as %2F is still rejected below.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

bool Url::special() const { return default_port(scheme).has_value(); }

bool Url::same_origin(const Url& other) const {
  // Non-special and file URLs never share an origin, not even with themselves.
  if (!special() || !other.special() || scheme == "file" || other.scheme == "file") return false;
  return scheme == other.scheme && host == other.host && port == other.port;
}

std::optional<Url> parse_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and newlines anywhere are removed, after leading and trailing controls and spaces are
  // trimmed.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  Url url;
  url.text = input;
  auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!(is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  auto port_default = default_port(url.scheme);
  bool special = port_default.has_value();
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    // Such a URL has a scheme and text but no host or port.
    return url;  // no authority: mailto:, data:, javascript: and the like
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  // Anything up to the last `@` is user information and is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  auto bracket = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  // A colon separates the port only after any `]`, so the colons of a bracketed host stay in the
  // host.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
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
    // An empty host fails for special schemes other than file; file gets an empty host string,
    // other schemes none.
    if (special && url.scheme != "file") return std::nullopt;
    if (url.scheme == "file") url.host = std::string();
    return url;
  }
  if (special) {
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    url.host = *host;
  } else {
    std::string opaque;
    for (unsigned char c : host_text) {
      // An opaque host is kept as written, with `%` allowed since it is not decoded.
      if (c != '%' && forbidden_domain_char(c)) return std::nullopt;
      opaque.push_back(static_cast<char>(c));
    }
    url.host = opaque;
  }
  return url;
}

}  // namespace tn::app
