/*
 * Parses semantic version text and orders versions by precedence. parse_version cuts build
 * metadata at the first '+', then a pre-release at the first '-', and requires exactly three
 * numbers in the core. The helpers check numbers and identifiers, and compare_identifier orders
 * pre-release parts for operator<=>.
 */
#include "core/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tn::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is taken but "01" is not.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value past the range of uint64 makes from_chars fail, so such a number is refused.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(separator, start);
    // Always yields at least one part, so "1..2" gives an empty middle part and "" gives one empty
    // part, which valid_identifiers then refuses.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Identifiers: non-empty, [0-9A-Za-z-]; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (std::string_view id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before an alphanumeric one, so "1" < "alpha"; two numeric ones
  // compare by length first, so "9" < "10".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (pre_release.empty() && other.pre_release.empty()) return std::strong_ordering::equal;
  if (pre_release.empty()) return std::strong_ordering::greater;
  if (other.pre_release.empty()) return std::strong_ordering::less;
  std::size_t common = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the longer list ranks higher: "alpha" < "alpha.1".
  return pre_release.size() <=> other.pre_release.size();
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view build;
  // '+' is cut first, so a '-' inside build metadata, as in "1.0.0+b-1", is never taken as a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    // Build identifiers may keep leading zeros; "1.0.0+" has an empty identifier and is refused.
    if (!valid_identifiers(split(build, '.'), false)) return std::nullopt;
  }
  std::string_view pre;
  bool has_pre = false;
  // The pre-release may itself contain '-', since '-' is an identifier character.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = split(pre, '.');
    // A trailing dash, as in "1.0.0-", leaves one empty identifier and is refused.
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (auto id : ids) v.pre_release.emplace_back(id);
  }
  v.build = std::string(build);
  return v;
}

}  // namespace tn::update
