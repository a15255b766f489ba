/*
 * Reads and writes the saved geometry of windows as one JSON object keyed by window label. Reading
 * is lenient: a missing file, unparsable text or a top level that is not an object gives an empty
 * map. Entries are then dropped one at a time if they are not objects, lack an integer x, y, width
 * or height, or have a size that is not positive; the three flags take defaults when absent.
 * Writing uses window_states_json and replaces the file through a sibling temporary.
 */
#include "shell/window_state.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tn::shell {

WindowStates read_window_states(const std::filesystem::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, nlohmann returns a discarded value on bad text, and that value
  // fails the is_object check below.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    try {
      WindowGeometry g;
      g.x = entry.at("x").get<int>();
      g.y = entry.at("y").get<int>();
      g.width = entry.at("width").get<int>();
      g.height = entry.at("height").get<int>();
      g.maximized = entry.value("maximized", false);
      g.decorations = entry.value("decorations", true);
      g.fullscreen = entry.value("fullscreen", false);
      // For example, {"x":0,"y":0,"width":0,"height":600} is skipped, while the entries after it
      // still load.
      if (g.width <= 0 || g.height <= 0) continue;
      states.emplace(label, g);
    } catch (const nlohmann::json::exception&) {
      continue;  // one damaged entry costs that window its place, not the others theirs
    }
  }
  return states;
}

std::string window_states_json(const WindowStates& states) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, g] : states) {
    json[label] = {{"x", g.x},
                   {"y", g.y},
                   {"width", g.width},
                   {"height", g.height},
                   {"maximized", g.maximized},
                   {"decorations", g.decorations},
                   {"fullscreen", g.fullscreen}};
  }
  return json.dump();
}

bool write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  // Errors from creating the directory are not checked here; if the directory is still missing,
  // opening the temporary fails and the function returns false.
  std::filesystem::create_directories(file.parent_path(), ec);
  auto temporary = file;
  // For example, windows.json is first written as windows.json.tmp.
  temporary += ".tmp";
  {
    // The inner scope closes the stream before the rename, so the complete, flushed file is what
    // takes the final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << window_states_json(states);
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, file, ec);
  return !ec;
}

}  // namespace tn::shell
