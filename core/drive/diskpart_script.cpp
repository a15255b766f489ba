/*
 * Writes, checks and reads back the diskpart script and judges diskpart's output.
 * diskpart_script_text fills a fixed eight-line template. read_diskpart_script walks the text line
 * by line against kLines and allows variation only in the disk number, the optional size and the
 * label, so it accepts only text the writer could have made. The last two functions scan
 * diskpart's output: one for the success phrase, one for a short failure summary.
 */
#include "core/drive/diskpart_script.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text/ascii.hpp"
#include "core/text/white_space.hpp"

namespace tn::drive {

namespace {

// The lines in order; entries 0, 4 and 5 are prefixes whose endings are parsed, and the others
// must match whole.
constexpr std::string_view kLines[] = {
    "select disk ",
    "attributes disk clear readonly noerr",
    "clean",
    "convert mbr",
    "create partition primary",
    "format fs=fat32 quick label=\"",
    "assign",
    "exit",
};

// Decimal digits without sign or leading zero that fit T.
template <class T>
std::optional<T> plain_number(std::string_view text) {
  // Leading zeros are refused, so each number has one spelling; "0" itself passes. from_chars
  // refuses a sign and values that do not fit T, and the end check refuses trailing text such as
  // "3 ".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 11) return false;
  for (char c : label) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string diskpart_script_text(const DiskpartScript& script) {
  // Without size_mib the line stays "create partition primary"; with 512 it reads "create
  // partition primary size=512".
  std::string size_clause = script.size_mib ? fmt::format(" size={}", *script.size_mib) : std::string();
  return fmt::format(
      "select disk {}\n"
      "attributes disk clear readonly noerr\n"
      "clean\n"
      "convert mbr\n"
      "create partition primary{}\n"
      "format fs=fat32 quick label=\"{}\"\n"
      "assign\n"
      "exit\n",
      script.disk, size_clause, script.label);
}

std::expected<DiskpartScript, ScriptFault> read_diskpart_script(std::string_view text) {
  DiskpartScript script;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t number = index + 1;
    // The last line needs its line feed too; without one the text is refused at that line.
    if (end == std::string_view::npos) return std::unexpected(ScriptFault{number, "line without a line feed"});
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Any line after "exit" is refused, even an empty one.
    if (index >= std::size(kLines)) return std::unexpected(ScriptFault{number, "text after exit"});
    const std::string_view expected = kLines[index];
    bool good = false;
    switch (index) {
      case 0:
        if (line.starts_with(expected)) {
          auto disk = plain_number<std::uint32_t>(line.substr(expected.size()));
          if (disk) script.disk = *disk;
          good = disk.has_value();
        }
        break;
      case 4:
        if (line == expected) {
          good = true;
        } else if (line.starts_with(expected) && line.substr(expected.size()).starts_with(" size=")) {
          auto size = plain_number<std::uint64_t>(line.substr(expected.size() + 6));
          // The size in bytes must fit too, and a partition of 0 MiB is no partition.
          good = size && *size > 0 && *size <= (UINT64_MAX >> 20);
          if (good) script.size_mib = size;
        }
        break;
      case 5:
        // The line must end with the closing quote; the text between the quotes goes to is_label,
        // which refuses an empty label.
        if (line.starts_with(expected) && line.size() > expected.size() && line.back() == '"') {
          std::string_view label = line.substr(expected.size(), line.size() - expected.size() - 1);
          good = is_label(label);
          if (good) script.label = std::string(label);
        }
        break;
      default: good = line == expected; break;
    }
    if (!good) return std::unexpected(ScriptFault{number, "not a line of our script"});
    ++index;
  }
  if (index < std::size(kLines)) return std::unexpected(ScriptFault{index + 1, "the script ends early"});
  return script;
}

bool diskpart_reported_success(std::string_view output) {
  // Only A-Z are lowered, so the match ignores ASCII case alone.
  return text::lower_ascii(output).find(kSuccessPhrase) != std::string::npos;
}

std::string diskpart_failure_detail(std::string_view output) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The <= lets a final line without a line feed be read; last ends the loop after it.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // Only lines ended by a line feed lose a trailing carriage return.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_blank(line)) kept.push_back(line);
    if (last) break;
    start = end + 1;
  }
  // Seven kept lines give first = 3, so indices 3 to 6 are joined as "a / b / c / d".
  const std::size_t first = kept.size() > 4 ? kept.size() - 4 : 0;
  std::string detail;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) detail += " / ";
    detail += kept[i];
  }
  return detail;
}

}  // namespace tn::drive
