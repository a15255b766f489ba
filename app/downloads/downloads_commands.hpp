#pragma once
// The page's commands of the downloads watcher: the switch, the waiting list, a waiting file's
// bytes and "done". All answer in place; the state is the one the setup step made.
#include <filesystem>
#include <memory>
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

// Opens a regular file of at most `limit` bytes for its bytes to be sent as they are read: the
// length is fixed here, so that however the file grows meanwhile nothing past it is read. No link
// is followed.
enum class ReadFailure { gone, too_large, unreadable };
std::expected<std::shared_ptr<shell::ReplyFile>, ReadFailure> open_bounded(const std::filesystem::path& path,
                                                                           std::uint64_t limit);

// The INFO line and the `downloads:new` payload of one pass's new downloads.
void log_new_downloads(std::size_t count);
std::string new_downloads_payload(const std::vector<tn::downloads::PendingDownload>& fresh);

}  // namespace tn::app::downloads
