#pragma once
// The page's commands of the downloads watcher: the switch, the waiting list, a waiting file's
// bytes and "done". All answer in place; the state is the one the setup step made.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/dispatcher.hpp"
#include "core/downloads/downloads_state.hpp"

namespace tn::app::downloads {

void add_downloads_commands(bridge::Bodies& bodies);

bridge::Answer desktop_downloads_settings(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_downloads_set(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_downloads_pending(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_downloads_read(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_downloads_done(const bridge::Call& call, bridge::Services& services);

// Reads a file of at most `limit` bytes whole, never more than limit + 1 bytes however the file
// grows meanwhile; no link is followed.
enum class ReadFailure { gone, too_large, unreadable };
std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// The INFO line and the `downloads:new` payload of one pass's new downloads.
void log_new_downloads(std::size_t count);
std::string new_downloads_payload(const std::vector<tn::downloads::PendingDownload>& fresh);

}  // namespace tn::app::downloads
