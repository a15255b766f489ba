/*
 * Finds settled design downloads in the watched folder. watch_pass lists the folder and drops what
 * skipped_by_name refuses and what is already seen, saved or waiting. It tracks the rest as
 * candidates by path. A candidate whose size and time stay unchanged for kSettleFor, is not empty
 * and opens becomes a PendingDownload with a new dl id. set_enabled and mark_done change the
 * switch and the seen keys under the lock and save them; watch_downloads repeats the pass on the
 * sleeper's clock.
 */
#include "core/downloads/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "core/data/import_formats.hpp"
#include "core/names/file_names.hpp"
#include "core/scan/skip_rules.hpp"
#include "core/text/utf8.hpp"

namespace tn::downloads {
namespace fs = std::filesystem;
namespace {

// Extensions of files still being written; compared with the lower-cased extension.
constexpr std::string_view kPartialExtensions[] = {"tmp",      "!ut",        "part",      "partial",
                                                   "download", "crdownload", "opdownload"};

bool default_can_open(const fs::path& path) {
  // O_NOFOLLOW refuses the path when it is a symbolic link; O_NONBLOCK keeps the open from waiting
  // on a FIFO or device.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Clamped at 0, so a seen key never carries a negative time.
std::int64_t mtime_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

// Lists one folder level: the callback gets each name and its lstat; entries that vanish between
// the listing and the lstat are passed over. False when the folder cannot be opened.
template <class F>
bool list_folder(const fs::path& folder, F&& each) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or a failure part-way: what was done stands
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // d_type skips the lstat for entries the listing already marks as folders or links; DT_UNKNOWN
    // falls through to the lstat check below.
    if (entry->d_type == DT_DIR || entry->d_type == DT_LNK) continue;
    struct stat st {};
    // Stats the name relative to the open folder with AT_SYMLINK_NOFOLLOW, so a link is described
    // as itself and not as its target.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    each(name, st);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

bool skipped_by_name(std::string_view name) {
  // ".DS_Store", "~$draft.pes" and "README" are all skipped here, before any extension is looked
  // at.
  if (name.starts_with('.') || name.starts_with("~$")) return true;
  if (name.find('.') == std::string_view::npos) return true;
  std::string ext = names::lower_ext(name);
  for (auto partial : kPartialExtensions) {
    if (ext == partial) return true;
  }
  if (scan::is_junk_name(name)) return true;
  // zip passes without asking file_kind.
  if (ext == "zip") return false;
  auto kind = names::file_kind(ext);
  // An extension of no known kind is skipped; of the known kinds only Embroidery, Companion, Cut
  // and ThreeD pass.
  if (!kind) return true;
  using data::FileKind;
  return *kind != FileKind::Embroidery && *kind != FileKind::Companion && *kind != FileKind::Cut &&
         *kind != FileKind::ThreeD;
}

std::vector<PendingDownload> watch_pass(DownloadsState& state, std::chrono::steady_clock::time_point now,
                                        const WatchSeams& seams) {
  const auto& can_open = seams.can_open ? seams.can_open : default_can_open;
  std::vector<PendingDownload> fresh;
  std::lock_guard lock(state.mutex);
  if (!state.enabled || !state.folder) return fresh;
  const fs::path& folder = *state.folder;
  std::set<fs::path> present;
  bool listed = list_folder(folder, [&](std::string_view raw_name, const struct stat& st) {
    // The cleaned name feeds the filters and the key, while the path keeps the raw bytes, so the
    // file can still be opened.
    std::string name = tn::text::lossy_text(raw_name);
    if (skipped_by_name(name)) return;
    fs::path path = folder / std::string(raw_name);
    // Files already saved, already seen or already waiting are not offered again.
    if (state.saved_paths.contains(path)) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::int64_t mtime = mtime_seconds(st);
    std::string key = seen_key(name, size, mtime);
    if (state.seen.contains(key)) return;
    for (const auto& waiting : state.pending) {
      if (waiting.path == path) return;
    }
    // Only files reaching this point count as present; every other candidate is dropped after the
    // listing.
    present.insert(path);
    auto candidate = state.candidates.find(path);
    // A new file or a changed size or time restarts its clock at now. With 4 s passes and 6 s to
    // settle, a file first recorded at t=0 is too young at t=4 and offered at t=8.
    if (candidate == state.candidates.end() || candidate->second.size != size || candidate->second.mtime != mtime) {
      state.candidates.insert_or_assign(path, CandidateFile{size, mtime, now});
      return;
    }
    // An empty file is never offered; it stays a candidate until its size changes.
    if (size == 0) return;
    // Guards against a now earlier than first_seen, which would give a negative duration.
    if (now < candidate->second.first_seen) return;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - candidate->second.first_seen) < kSettleFor) return;
    // A file that does not open stays a candidate and is tried again on the next pass.
    if (!can_open(path)) return;
    state.candidates.erase(candidate);
    // Ids count up from next_id under the lock; within one run none is given twice.
    PendingDownload download{"dl" + std::to_string(state.next_id++), name, size, path, key};
    state.pending.push_back(download);
    fresh.push_back(std::move(download));
  });
  // When the folder cannot be opened, present is empty, so the erase is skipped to keep all
  // candidates.
  if (!listed) return fresh;
  std::erase_if(state.candidates, [&](const auto& entry) { return !present.contains(entry.first); });
  return fresh;
}

void take_baseline(DownloadsState& state) {
  if (!state.folder) return;
  // Every file is remembered whatever its name, including those skipped_by_name refuses; a failed
  // listing leaves seen as it was.
  list_folder(*state.folder, [&](std::string_view raw_name, const struct stat& st) {
    state.seen.remember(
        seen_key(tn::text::lossy_text(raw_name), static_cast<std::uint64_t>(st.st_size), mtime_seconds(st)));
  });
}

void set_enabled(DownloadsState& state, bool enabled) {
  std::lock_guard lock(state.mutex);
  // Turning off keeps the seen keys, so files handled before stay handled.
  if (!enabled) {
    state.pending.clear();
    state.candidates.clear();
  } else if (!state.enabled && state.folder) {
    take_baseline(state);
  }
  state.enabled = enabled;
  // The save result is not checked; the switch changes in memory either way.
  save_downloads_state(state);
}

bool mark_done(DownloadsState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  auto found = std::find_if(state.pending.begin(), state.pending.end(), [&](const auto& d) { return d.id == id; });
  if (found == state.pending.end()) return false;
  std::string key = found->key;
  state.pending.erase(found);
  // The key stored when the download was offered is remembered, so the same name, size and time is
  // not offered again once saved.
  state.seen.remember(std::move(key));
  save_downloads_state(state);
  return true;
}

void watch_downloads(DownloadsState& state, runtime::Sleeper& sleeper,
                     const std::function<void(const std::vector<PendingDownload>&)>& announce, std::stop_token stop,
                     const WatchSeams& seams) {
  // sleep_until returns false once stop is requested, which ends the loop; the time is read again
  // after waking.
  while (sleeper.sleep_until(sleeper.now() + kPassEvery, stop)) {
    auto fresh = watch_pass(state, sleeper.now(), seams);
    // Runs after watch_pass has released the lock, and only when the pass found something.
    if (!fresh.empty() && announce) announce(fresh);
  }
}

}  // namespace tn::downloads
