#pragma once
// The drive helper's entry: one command from the command line, one JSON result written to the
// result file and then to standard output, one exit code (0, 1, 2; 101 is the caller's to give).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/drive/drive_error.hpp"
#include "helper/format_disk.hpp"

namespace tn::helper {

struct HelperIo {
  // Writes the standard-output line; false when it could not be written.
  std::function<bool(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The user the result file is given to (PKEXEC_UID); none: the file stays ours.
  std::optional<std::uint32_t> invoking_uid;
  // The format itself; tests put canned outcomes here. `sequence` is the --diskseq value, when
  // given.
  std::function<std::expected<std::uint64_t, drive::DriveError>(std::uint32_t disk, std::string_view serial,
                                                                std::uint64_t size, std::string_view label,
                                                                std::optional<std::uint64_t> sequence)>
      format;
  // Runs `id` for the elevation command: its output, or none when it cannot be started.
  std::function<std::optional<std::string>()> groups;
};

// Thrown when standard output cannot be written: the process ends with 101.
struct OutputFailed {};

// `words` are the arguments after the program name.
int helper_main(std::span<const std::string> words, HelperIo& io);

// Writes the result file (when a path is given) and then the standard-output line.
void write_result(const std::optional<std::string>& result_path, std::string_view json, HelperIo& io);

// Writes the result file in a private folder of the invoking user: only a file named
// "threadnest-format-<32 hex>.json", in a folder that user owns and nobody else may write to, made
// under a temporary name (exclusive, not following links, 0600), flushed, given to the user and
// renamed into place without replacing anything. False when any of that fails.
bool write_result_file(const std::filesystem::path& path, std::string_view json, std::optional<std::uint32_t> owner);

}  // namespace tn::helper
