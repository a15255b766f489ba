#pragma once
// Keeps the log folder to a fixed number of daily files, removing the oldest by creation time.
//
//   tn::log::prune_daily_files(folder, 7, tn::log::file_creation_time);  // leaves 6: the file
//                                                                        // about to open is the 7th
//
// Only regular files whose name is UTF-8 text beginning with "threadnest" and ending with "log"
// count; anything else in the folder is left alone.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tn::log {

inline constexpr std::string_view kFilePrefix = "threadnest";
inline constexpr std::string_view kFileSuffix = "log";

using FileTime = std::chrono::system_clock::time_point;
// When a file was created; nothing when that cannot be read (the file is then not counted).
using CreationTimeSource = std::function<std::optional<FileTime>(const std::filesystem::path&)>;

// The file's birth time where the file system records one, else its modification time, so that
// retention keeps working on file systems without creation times.
std::optional<FileTime> file_creation_time(const std::filesystem::path& file);

// Whether a folder entry's name counts as one of our daily files.
bool is_daily_file_name(std::string_view name);

// With `keep` or more daily files present, deletes the oldest (ties by name) until keep - 1 remain.
// Files that cannot be deleted stay; a folder that cannot be listed is left as it is.
void prune_daily_files(const std::filesystem::path& folder, std::size_t keep, const CreationTimeSource& creation_time);

}  // namespace tn::log
