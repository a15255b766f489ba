#pragma once
// The machine profile's folders on a freshly formatted volume, made by the user's own program in
// the user's own mount once the volume is mounted.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tn::drive {

// The parts of a skeleton entry ("EMB/Embf"); none for an entry that is skipped: an empty part
// (a leading, trailing or doubled "/", or the empty entry), ".", "..", a back-slash, a colon or a
// control character anywhere.
std::optional<std::vector<std::string>> skeleton_entry_parts(std::string_view entry);

// Makes each usable entry with its parents below `volume_root`, one folder at a time from the
// root's descriptor, following no link and staying on the root's file system; a folder that is
// already there is no failure. The first failure stops; folders made before it stay.
std::expected<void, std::error_code> create_skeleton_folders(const std::filesystem::path& volume_root,
                                                             std::span<const std::string> skeleton);

}  // namespace tn::drive
