#pragma once
// Reads a small file that another program wrote for us (the helper's result, the format script):
// a regular file reached without following a link, and no larger than the caller expects.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tn::drive {

// The whole file; none when it cannot be opened, is not a regular file, is a link, or holds more
// than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tn::drive
