/*
 * Answers the page's downloads commands from the shared DownloadsState, taking its mutex for each
 * read or change of the list or the settings. A waiting download can be read only through its id:
 * the id must pass is_download_id and match an entry of the pending list, and only that entry's
 * path is opened, with open_bounded fixing the size that is sent. When the services carry no
 * downloads state, the settings read as off with no folder, the list is empty and every id is not
 * found.
 */
#include "app/downloads/downloads_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "app/app_state.hpp"
#include "core/downloads/downloads_state.hpp"
#include "core/downloads/watcher.hpp"
#include "core/log/log.hpp"
#include "core/runtime/try.hpp"

namespace tn::app::downloads {
namespace {

using bridge::Answer;
using bridge::Call;
using bridge::refuse;
using bridge::refuse_text;
using bridge::Services;
using bridge::Success;
using bridge::UiError;

constexpr log::Target kTarget{"threadnest_desktop::downloads"};

Answer settings_reply(tn::downloads::DownloadsState* state) {
  if (state == nullptr)
    return Success{tn::downloads::downloads_settings_json(false, std::nullopt), std::nullopt, nullptr};
  // The enabled flag and the folder are read under the mutex, so the pair belongs together.
  std::lock_guard lock(state->mutex);
  return Success{tn::downloads::downloads_settings_json(state->enabled, state->folder), std::nullopt, nullptr};
}

// The id of IdArgs when it reads and passes the rule; the answer to give otherwise.
std::expected<std::string, Answer> checked_id(const Call& call) {
  auto args = TN_TRY_MAP(bridge::read_args(call.command, call.payload, bridge::read_id_args), refuse_text);
  // A read id that fails is_download_id gets the generic invalid error.
  if (!tn::downloads::is_download_id(args.id)) return std::unexpected(refuse(UiError::invalid()));
  return std::move(args.id);
}

}  // namespace

std::expected<std::shared_ptr<shell::ReplyFile>, ReadFailure> open_bounded(const std::filesystem::path& path,
                                                                           std::uint64_t limit) {
  struct stat info {};
  // A link at the path is reported as gone rather than followed.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::unexpected(ReadFailure::gone);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW also catches a link put in place after the lstat: open then fails with ELOOP, which
  // is reported as gone too.
  if (fd < 0) return std::unexpected(errno == ELOOP ? ReadFailure::gone : ReadFailure::unreadable);
  auto file = std::make_shared<shell::ReplyFile>(fd, 0);
  // The open file's own size: what was checked is what is sent.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(ReadFailure::unreadable);
  // The limit itself is allowed: with a limit of 100, a 100-byte file is accepted and a 101-byte
  // one is too_large.
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(ReadFailure::too_large);
  file->length = static_cast<std::uint64_t>(info.st_size);
  return file;
}

Answer desktop_downloads_settings(const Call&, Services& services) { return settings_reply(services.downloads.get()); }

Answer desktop_downloads_set(const Call& call, Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_set_args);
  if (!args) return refuse_text(args.error());
  // Without a state the switch is ignored and the off settings are answered.
  if (services.downloads) tn::downloads::set_enabled(*services.downloads, args->enabled);
  return settings_reply(services.downloads.get());
}

Answer desktop_downloads_pending(const Call&, Services& services) {
  std::vector<tn::downloads::PendingDownload> copy;
  if (services.downloads) {
    std::lock_guard lock(services.downloads->mutex);
    // The list is copied under the mutex and turned into JSON after the lock is released.
    copy = services.downloads->pending;
  }
  return Success{tn::downloads::pending_downloads_json(copy), std::nullopt, nullptr};
}

Answer desktop_downloads_read(const Call& call, Services& services) {
  auto id = checked_id(call);
  if (!id) return std::move(id.error());
  std::optional<std::filesystem::path> path;
  if (services.downloads) {
    std::lock_guard lock(services.downloads->mutex);
    auto& pending = services.downloads->pending;
    auto found = std::find_if(pending.begin(), pending.end(), [&](const auto& d) { return d.id == *id; });
    // Only the path is copied out; the file is opened after the lock is released, so the open does
    // not hold up the list.
    if (found != pending.end()) path = found->path;
  }
  if (!path) return refuse(UiError{"not_found", "That download is no longer waiting."});
  auto file = open_bounded(*path, tn::downloads::kMaxReadBytes);
  if (!file) {
    switch (file.error()) {
      case ReadFailure::gone: return refuse(UiError{"not_found", "That download was moved or removed."});
      case ReadFailure::too_large:
        return refuse(UiError{"too_large", "That download is too big to add by itself. Add it with Add designs."});
      // unreadable falls through to the shared answer below.
      case ReadFailure::unreadable: break;
    }
    return refuse(UiError{"unreadable", "That download couldn't be read."});
  }
  // The reply text is null and the open file is carried as the third member.
  return Success{"null", std::nullopt, std::move(*file)};
}

Answer desktop_downloads_done(const Call& call, Services& services) {
  auto id = checked_id(call);
  if (!id) return std::move(id.error());
  // The id is handed to mark_done whether or not it is waiting; the reply is null either way.
  if (services.downloads) tn::downloads::mark_done(*services.downloads, *id);
  return bridge::reply_null();
}

void log_new_downloads(std::size_t count) {
  log::info(kTarget, "new downloads ready", {{"count", static_cast<std::uint64_t>(count)}});
}

std::string new_downloads_payload(const std::vector<tn::downloads::PendingDownload>& fresh) {
  return tn::downloads::pending_downloads_json(fresh);
}

void add_downloads_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_downloads_settings", desktop_downloads_settings);
  bodies.emplace("desktop_downloads_set", desktop_downloads_set);
  bodies.emplace("desktop_downloads_pending", desktop_downloads_pending);
  bodies.emplace("desktop_downloads_read", desktop_downloads_read);
  bodies.emplace("desktop_downloads_done", desktop_downloads_done);
}

}  // namespace tn::app::downloads
