/*
 * Keeps the downloads state that outlives a restart and writes the JSON the page receives. Seen
 * keys live in SeenDownloads, an ordered deque paired with a set. load_downloads_state fills it
 * from downloads.json through read_saved. save_downloads_state writes saved_json to a temporary
 * file, syncs it and renames it over the real one. The other helpers build compact JSON by hand,
 * quoting each string through json_text.
 */
#include "core/downloads/downloads_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"

namespace tn::downloads {
namespace {

// Quotes one string as a JSON literal; the replace handler substitutes invalid UTF-8 instead of
// throwing, so raw names from disk cannot make the dump fail.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_whole(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* at = text.data();
  std::size_t left = text.size();
  bool ok = true;
  // write may take fewer bytes than asked, so the loop advances through the text; EINTR retries,
  // while any other error or a zero-byte write gives up.
  while (left > 0) {
    ssize_t wrote = ::write(fd, at, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ok = false;
      break;
    }
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  // On disk before the rename, so that a crash never leaves an empty downloads.json.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  return ok;
}

}  // namespace

std::string seen_key(std::string_view name, std::uint64_t size, std::int64_t mtime_seconds) {
  std::string key(name);
  key += '|';
  key += std::to_string(size);
  key += '|';
  // A negative time counts as 0, as in the watcher's mtime_seconds, so ("a.pes", 120, -5) gives
  // "a.pes|120|0".
  key += std::to_string(mtime_seconds < 0 ? 0 : mtime_seconds);
  return key;
}

SeenDownloads::SeenDownloads(std::vector<std::string> keys) {
  // A key written twice (by hand) is kept once, at its first place, so that the list and the
  // set always hold the same keys.
  for (auto& key : keys) {
    if (!set_.insert(key).second) continue;
    order_.push_back(std::move(key));
  }
}

bool SeenDownloads::contains(std::string_view key) const { return set_.find(key) != set_.end(); }

void SeenDownloads::remember(std::string key) {
  if (contains(key)) return;
  set_.insert(key);
  order_.push_back(std::move(key));
  // Drops from the front, the oldest key, from both containers; a list read back with more than
  // kMaxSeen keys is cut down to kMaxSeen on its first remember.
  while (order_.size() > kMaxSeen) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<Saved> read_saved(std::string_view text) {
  auto saved = json::read(text, [](const json::Value& v) -> std::expected<Saved, json::Error> {
    json::Record r(v, "Saved");
    Saved s;
    s.enabled = r.boolean("enabled");
    s.seen = r.strings("seen");
    return r.finish(std::move(s));
  });
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::string saved_json(bool enabled, const std::deque<std::string>& seen) {
  std::string out = enabled ? "{\"enabled\":true,\"seen\":[" : "{\"enabled\":false,\"seen\":[";
  bool first = true;
  for (const auto& key : seen) {
    if (!first) out += ',';
    first = false;
    out += json_text(key);
  }
  out += "]}";
  return out;
}

std::unique_ptr<DownloadsState> load_downloads_state(const std::filesystem::path& data_dir,
                                                     std::optional<std::filesystem::path> folder) {
  auto state = std::make_unique<DownloadsState>();
  state->state_file = data_dir / "downloads.json";
  state->folder = std::move(folder);
  std::ifstream in(state->state_file, std::ios::binary);
  // A missing file or one read_saved refuses keeps the defaults: switch off, nothing seen.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto saved = read_saved(text.str())) {
      state->enabled = saved->enabled;
      state->seen = SeenDownloads(std::move(saved->seen));
    }
  }
  return state;
}

bool save_downloads_state(const DownloadsState& state) {
  std::filesystem::path temp = state.state_file;
  // downloads.json becomes downloads.json.tmp in the same folder, so the rename stays within one
  // filesystem.
  temp.replace_extension("json.tmp");
  if (!write_whole(temp, saved_json(state.enabled, state.seen.keys()))) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename swaps the whole file in one step; a reader sees either the old or the new content.
  return std::rename(temp.c_str(), state.state_file.c_str()) == 0;
}

bool is_download_id(std::string_view text) {
  // "dl0" and "dl123" pass, and so does "dl" alone, since no digit is required; "dlx" and "d1"
  // fail.
  if (text.size() < 2 || text.size() > 24 || !text.starts_with("dl")) return false;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string pending_downloads_json(const std::vector<PendingDownload>& downloads) {
  std::string out = "[";
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":" + json_text(downloads[i].id) + ",\"name\":" + json_text(downloads[i].name) +
           ",\"size\":" + std::to_string(downloads[i].size) + "}";
  }
  out += "]";
  return out;
}

std::string downloads_settings_json(bool enabled, const std::optional<std::filesystem::path>& folder) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") +
         ",\"folder\":" + (folder ? json_text(folder->string()) : std::string("null")) + "}";
}

}  // namespace tn::downloads
