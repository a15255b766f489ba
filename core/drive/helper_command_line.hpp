#pragma once
// The drive helper's command line and its one-line JSON result: what the helper reads and writes
// and the desktop program's format request builds and reads.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive/drive_error.hpp"

namespace tn::drive {

inline constexpr std::string_view kHelperFileName = "threadnest-drive-helper";
inline constexpr std::string_view kDiskpartFileName = "threadnest-diskpart";
inline constexpr std::string_view kHelperUsage =
    "usage: threadnest-drive-helper format --disk N --serial S --size BYTES --label LABEL --skeleton A|B --result FILE";

// Option key (the text after "--") to value; a later key replaces the earlier value.
using HelperOptions = std::map<std::string, std::string, std::less<>>;

struct HelperCommandLine {
  std::string command;  // empty when there is none
  HelperOptions options;
};

// Words after the program name: the command word, then "--key value" pairs (the word after a key
// is its value whatever it is; a key at the end gets the empty value); other words are ignored.
HelperCommandLine read_helper_command_line(std::span<const std::string> words);

// Decimal digits with at most one leading "+", fitting the type; anything else is unreadable.
std::optional<std::uint32_t> read_helper_u32(std::string_view text);
std::optional<std::uint64_t> read_helper_u64(std::string_view text);

// The skeleton value split at "|", empty pieces dropped, the others kept unchanged.
std::vector<std::string> split_skeleton(std::string_view value);
// The skeleton folders joined by "|".
std::string join_skeleton(std::span<const std::string> folders);

// The three shapes of the result, compact, keys in byte order, no line end.
std::string helper_success_json(std::uint64_t partition_bytes);
std::string helper_failure_json(std::string_view code, std::string_view detail);
std::string helper_elevation_json(std::string_view groups);

// The failure of a format as the result carries it: the kind's code, and its user text as the
// detail except for format_failed, which carries its own text.
std::string helper_failure_json(const DriveError& error);

// The result file's name: "threadnest-format-" + 32 lower-case hexadecimal digits + ".json".
bool is_result_file_name(std::string_view name);

}  // namespace tn::drive
