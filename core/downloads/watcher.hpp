#pragma once
// The downloads watcher: a pass over the Downloads folder every 4 s while the switch is on. A file
// of a wanted type that has kept its size and time for 6 s and opens for reading becomes a
// waiting download with an id. Only the folder's listing and one lstat per entry are read; no
// link is followed, and only files that are due are opened (and closed at once).
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/downloads/downloads_state.hpp"
#include "core/runtime/clock.hpp"

namespace tn::downloads {

inline constexpr std::chrono::seconds kPassEvery{4};
inline constexpr std::chrono::seconds kSettleFor{6};

// True when a file of this name is never offered, whatever its content: hidden and lock-file
// names, names without an extension, partial downloads, junk, and types that are not designs
// (ZIP files are designs too).
bool skipped_by_name(std::string_view name);

struct WatchSeams {
  // Whether a due file opens for reading; the default opens it without following a link.
  std::function<bool(const std::filesystem::path&)> can_open;
};

// One pass; the downloads that became waiting in it, in listing order. Takes the state's lock.
std::vector<PendingDownload> watch_pass(DownloadsState& state, std::chrono::steady_clock::time_point now,
                                        const WatchSeams& seams = {});

// Remembers every file now in the folder (but folders and links), so that only later arrivals
// are offered. The caller holds the lock.
void take_baseline(DownloadsState& state);

// What a command does to the switch: off forgets the waiting and settling files; on from off takes
// a baseline; the switch is saved either way. Takes the lock.
void set_enabled(DownloadsState& state, bool enabled);

// Removes a waiting download and remembers it as done; false when no such id waits (nothing is
// saved then). Takes the lock.
bool mark_done(DownloadsState& state, std::string_view id);

// The watcher thread's body: passes every kPassEvery until stopped; each pass's new downloads go
// to `announce` after the lock is released.
void watch_downloads(DownloadsState& state, runtime::Sleeper& sleeper,
                     const std::function<void(const std::vector<PendingDownload>&)>& announce, std::stop_token stop,
                     const WatchSeams& seams = {});

}  // namespace tn::downloads
