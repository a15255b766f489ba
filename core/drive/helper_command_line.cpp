/*
 * Reads and writes the helper's interface: the command line parsed into a command and options,
 * bounded decimal numbers, the skeleton list and the one-line JSON results. The desktop side joins
 * the skeleton with join_skeleton, and the helper reads it back with split_skeleton.
 */
#include "core/drive/helper_command_line.hpp"

#include <nlohmann/json.hpp>

namespace tn::drive {

HelperCommandLine read_helper_command_line(std::span<const std::string> words) {
  HelperCommandLine line;
  if (words.empty()) return line;
  line.command = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) continue;
    std::string value;
    // The next word is always the value, even one starting with "--": "--label --disk" gives label
    // the value "--disk".
    if (i + 1 < words.size()) value = words[++i];
    line.options.insert_or_assign(word.substr(2), std::move(value));
  }
  return line;
}

namespace {

// Overflow is caught before multiplying: a digit is added only while value*10+digit stays within
// max. With UINT32_MAX, "4294967295" is read and "4294967296" refused.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> read_helper_u32(std::string_view text) {
  auto value = read_number(text, UINT32_MAX);
  if (!value) return std::nullopt;
  // No bits are lost, since read_number was bounded by UINT32_MAX.
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> read_helper_u64(std::string_view text) { return read_number(text, UINT64_MAX); }

std::vector<std::string> split_skeleton(std::string_view value) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  // The <= lets the piece after the last bar be taken: "a||b|" gives a and b.
  while (start <= value.size()) {
    std::size_t bar = value.find('|', start);
    if (bar == std::string_view::npos) bar = value.size();
    if (bar > start) folders.emplace_back(value.substr(start, bar - start));
    start = bar + 1;
  }
  return folders;
}

std::string join_skeleton(std::span<const std::string> folders) {
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) joined += '|';
    joined += folders[i];
  }
  return joined;
}

namespace {
std::string compact(const nlohmann::json& value) {
  // No indent gives one line; invalid UTF-8 is replaced rather than thrown.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string helper_success_json(std::uint64_t partition_bytes) {
  return compact({{"ok", true}, {"partitionBytes", partition_bytes}});
}

std::string helper_failure_json(std::string_view code, std::string_view detail) {
  return compact({{"code", code}, {"detail", detail}, {"ok", false}});
}

std::string helper_elevation_json(std::string_view groups) { return compact({{"ok", true}, {"whoamiGroups", groups}}); }

std::string helper_failure_json(const DriveError& error) {
  // format_failed sends its own detail; other kinds send the user sentence, so needs_format sends
  // its own sentence under "changed".
  if (error.kind == DriveError::Kind::format_failed) return helper_failure_json(error.code(), error.detail);
  return helper_failure_json(error.code(), error.user_text());
}

bool is_result_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "threadnest-format-";
  constexpr std::string_view kSuffix = ".json";
  // The length is fixed at 18 + 32 + 5 = 55 characters; upper-case hex digits are refused below.
  if (name.size() != kPrefix.size() + 32 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tn::drive
