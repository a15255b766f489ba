#pragma once
// The eight-line script the drive helper hands to our diskpart, how our diskpart reads it back,
// and how the helper judges diskpart's output.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tn::drive {

// What a script asks for: the disk, the partition size in MiB (none: the whole disk) and the label.
struct DiskpartScript {
  std::uint32_t disk = 0;
  std::optional<std::uint64_t> size_mib;
  std::string label;

  bool operator==(const DiskpartScript&) const = default;
};

// The script text: eight lines, each ended by one line feed.
std::string diskpart_script_text(const DiskpartScript& script);

struct ScriptFault {
  std::size_t line = 0;  // from 1; the line after the last one when lines are missing
  std::string reason;
};

// Reads exactly the text diskpart_script_text writes: any other line, order, spacing, a carriage
// return, a label outside A-Z 0-9 - _ (1 to 11), or anything after "exit" is refused.
std::expected<DiskpartScript, ScriptFault> read_diskpart_script(std::string_view text);

// The phrase our diskpart (and Windows' diskpart) prints once the volume is formatted.
inline constexpr std::string_view kSuccessPhrase = "successfully formatted";

// True when the output, with A-Z turned into a-z, contains the success phrase.
bool diskpart_reported_success(std::string_view output);

// The last four non-blank lines of the output joined by " / "; empty when there are none.
std::string diskpart_failure_detail(std::string_view output);

}  // namespace tn::drive
