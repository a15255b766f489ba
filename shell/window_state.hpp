#pragma once
// Saved window state: each window's size, position, maximized, decorations and full-screen state,
// by label, in one JSON file. Visibility is never part of it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tn::shell {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool decorations = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// A missing or unreadable file reads as no saved windows; entries that do not read are skipped.
WindowStates read_window_states(const std::filesystem::path& file);
std::string window_states_json(const WindowStates& states);
// Written beside the file and renamed over it, so a crash never leaves half a file.
bool write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tn::shell
