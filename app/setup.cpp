/*
 * Builds the program's shared records before window `main` opens. prepare_shared_state makes the
 * data folder, opens the job store, clears what earlier runs left, and builds the API client and
 * `AppState`. setup_bridge adds the access table, the one downloads watch and the services the
 * bridge's commands call, then keeps the bridge in shared_state(). The save and replace services
 * block their calling task on an `Awaited` slot until the main loop answers. attach_bridge needs
 * the windows built first.
 */
#include "app/setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "app/app_state.hpp"
#include "app/configuration.hpp"
#include "app/downloads/downloads_commands.hpp"
#include "app/page_events.hpp"
#include "app/policy.hpp"
#include "app/shared_state.hpp"
#include "app/startup.hpp"
#include "app/trust_override.hpp"
#include "app/usb/usb_commands.hpp"
#include "core/api/api_client.hpp"
#include "core/downloads/downloads_state.hpp"
#include "core/downloads/watcher.hpp"
#include "core/import/job_store.hpp"
#include "core/runtime/try.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/usb/drive_sweep.hpp"
#include "core/version.hpp"
#include "shell/ipc.hpp"

namespace tn::app {
namespace {

constexpr std::string_view kImportFolderPrefix = "threadnest-import-";

// Removes `name` under the open folder `parent`: a folder with its contents, anything else (a
// link included) as the entry itself. Folders are opened with O_NOFOLLOW, so a link swapped in
// is never walked into.
bool remove_entry_at(int parent, const char* name) {
  // Opening with O_NOFOLLOW fails on a link or a plain file, which then goes through unlinkat
  // without AT_REMOVEDIR, so a link to a folder is removed and its target is left alone.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlinkat(parent, name, 0) == 0;
  // On success fdopendir takes over `fd` and closedir closes it, so only this failure path closes
  // it by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    // Without this skip the walk would recurse into the folder itself and its parent.
    if (child == "." || child == "..") continue;
    remove_entry_at(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  // Failures on children are ignored, but anything left makes this AT_REMOVEDIR fail, so the
  // result tells whether the folder itself went.
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Waits on the calling task for an answer the main loop gives; none when the loop drops it.
template <class T>
class Awaited {
 public:
  // The flag lets only the first give through. A second set_value on the promise would throw, and
  // the Giver's fallback after a real answer must be dropped.
  struct Slot {
    std::promise<T> promise;
    std::atomic<bool> set{false};
    void give(T value) {
      if (!set.exchange(true)) promise.set_value(std::move(value));
    }
  };
  // Gives `fallback` when the last copy goes unanswered.
  struct Giver {
    std::shared_ptr<Slot> slot;
    T fallback;
    // Runs when the last copy of the callback is destroyed. If the loop never called it, wait()
    // gets the fallback instead of blocking forever.
    ~Giver() { slot->give(fallback); }
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::function<void(T)> answer(T fallback) {
    // Every copy of the returned callback shares one Giver, so the fallback is given only after
    // all copies are gone.
    auto giver = std::make_shared<Giver>(Giver{slot, fallback});
    return [giver](T value) { giver->slot->give(std::move(value)); };
  }
  // A promise hands out its future only once, so each Awaited serves a single wait().
  T wait() { return slot->promise.get_future().get(); }
};

}  // namespace

std::optional<std::filesystem::path> user_downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // An empty path counts as no folder, the same as a missing one.
  if (folder == nullptr || folder[0] == '\0') return std::nullopt;
  return std::filesystem::path(folder);
}

std::shared_ptr<DownloadsWatch> start_downloads_watch(const shell::Application& app,
                                                      const std::filesystem::path& data_dir,
                                                      std::optional<std::filesystem::path> folder) {
  auto watch = std::make_shared<DownloadsWatch>();
  watch->state = std::shared_ptr<tn::downloads::DownloadsState>(
      tn::downloads::load_downloads_state(data_dir, folder ? std::move(folder) : user_downloads_folder()));
  // Runs on the watcher thread. It logs there, then posts delivery to the main loop, where windows
  // may be touched.
  auto announce = [weak = app.weak()](const std::vector<tn::downloads::PendingDownload>& fresh) {
    downloads::log_new_downloads(fresh.size());
    auto app = weak.lock();
    if (!app) return;
    // The task keeps only a weak handle, so a queued task does not keep the application alive. It
    // locks the handle again when it runs.
    app->post([weak = app->weak(), payload = downloads::new_downloads_payload(fresh)] {
      auto app = weak.lock();
      if (!app) return;
      // A window that is not open is skipped.
      for (auto label : {"splash", "main"}) {
        if (auto window = app->window(label)) shell::deliver_event(*window, events::kDownloadsNew, payload);
      }
    });
  };
  // The thread holds its own reference to the state, so the state stays valid while the thread
  // runs, even as the watch record is destroyed.
  watch->thread = runtime::Thread("tn-downloads", [state = watch->state, announce](std::stop_token stop) {
    tn::downloads::watch_downloads(*state, runtime::system_sleeper(), announce, stop);
  });
  return watch;
}

std::filesystem::path app_data_dir() {
  const char* data = g_get_user_data_dir();
  // A missing or relative data folder falls back. For example, "data" gives <private
  // temp>/threadnest.
  if (data == nullptr || data[0] != '/') return scan::private_temp_dir() / "threadnest";
  return std::filesystem::path(data) / std::string(kIdentifier);
}

std::size_t remove_leftover_import_folders(const std::filesystem::path& temp_dir) {
  // Unlike the entries inside it, `temp_dir` itself is opened following links.
  int fd = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> names;
  // Names are collected first and removed only after the listing is read, so removals do not
  // disturb the readdir walk.
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kImportFolderPrefix)) names.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // A leftover is a folder; a link of that name goes itself, anything else stays.
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW inspects a link itself. A regular file with the prefix fails the next
    // test and stays.
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    if (remove_entry_at(::dirfd(dir), name.c_str())) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void remove_unreachable_imports(const import::JobStore& store, const std::filesystem::path& temp_dir) {
  // A failure leaves them for the next start.
  (void)store.lock().delete_jobs_never_sent();
  remove_leftover_import_folders(temp_dir);
}

std::expected<std::shared_ptr<AppState>, std::string> prepare_shared_state(const SharedSetup& setup) {
  std::error_code ec;
  // An existing folder is no error for create_directories.
  std::filesystem::create_directories(setup.data_dir, ec);
  if (ec) return std::unexpected("the data folder could not be made: " + ec.message());

  auto store = import::open_job_store(setup.data_dir / "imports.sqlite3");
  if (!store) return std::unexpected("the job store could not be opened: " + store.error().text());

  // Runs before any `AppState` or bridge exists, so only what earlier runs left can be removed.
  remove_unreachable_imports(*store, setup.temp_dir);

  std::string base = setup.web_origin;
  while (base.ends_with('/')) base.pop_back();
  // Plain http to this machine is for the stand-in cloud of a test build, never the shipped program.
  const auto trust = trust_override();
  // The flag is true only when a trust override exists and sets loopback_cloud.
  auto state = std::make_shared<AppState>(api::make_api_client(std::move(base), trust && trust->loopback_cloud),
                                          std::move(*store));
  state->usb.drives = usb::make_drive_backend("/");
  state->usb.sweep_drive_root = [](const std::filesystem::path& root) { (void)tn::usb::sweep_drive_root(root); };
  // When a state is kept already, that one is returned, and this new one, with its store, is
  // dropped.
  return shared_state().keep_app(std::move(state));
}

std::expected<std::shared_ptr<bridge::PageBridge>, std::string> setup_bridge(
    const shell::Application& app, const Capability& capability,
    const std::function<void(bridge::Bodies&)>& adjust_bodies) {
  auto state = TN_TRY(prepare_shared_state(SharedSetup{app_data_dir(), scan::private_temp_dir(), web_origin()}));
  auto table = TN_TRY(bridge::build_access_table(capability));
  // A second setup finds the first watch rather than starting another.
  auto watch = shared_state().downloads();
  // If another setup stored a watch between the check and this call, the first watch is returned
  // and this one is dropped.
  if (!watch) watch = shared_state().keep_downloads(start_downloads_watch(app, app_data_dir(), std::nullopt));
  bridge::Services services;
  services.state = state;
  services.downloads = watch->state;
  // Blocks until the main loop answers, so it must not itself run on the main loop.
  services.ask_save_path = [weak = app.weak()](const shell::SaveDialog& dialog) {
    Awaited<std::optional<std::filesystem::path>> chosen;
    auto app = weak.lock();
    if (!app) return std::optional<std::filesystem::path>();
    shell::open_save_dialog(*app, "main", dialog, chosen.answer(std::nullopt));
    // The strong handle is dropped before waiting, so a blocked call does not keep the application
    // alive. If the dialog's callback dies unanswered, the fallback none arrives.
    app.reset();
    return chosen.wait();
  };
  services.confirm_replace = [weak = app.weak()](const std::filesystem::path& path) {
    Awaited<bool> confirmed;
    auto app = weak.lock();
    if (!app) return false;
    auto answer = confirmed.answer(false);
    // The dialog is opened on the main loop. If the application is gone, the task and its `answer`
    // copy die, and the wait gets false.
    app->post([weak, answer, name = path.filename().string()] {
      auto app = weak.lock();
      if (!app) return;
      app->message_dialog(shell::DialogSpec{"Save",
                                            "A file named \"" + name + "\" already exists. Replace it?",
                                            shell::DialogSpec::Kind::Warning,
                                            "Replace",
                                            "Cancel",
                                            {}},
                          answer);
    });
    app.reset();
    return confirmed.wait();
  };
  services.log_dir = log_dir();
  services.open_uri = [weak = app.weak()](const std::string& uri) {
    auto app = weak.lock();
    // False when the application is gone or the system could not open the URI.
    return app && app->open_uri(uri);
  };
  services.choose_path = [weak = app.weak()](shell::PathDialog dialog, shell::PathAnswer answered) {
    // With the application gone, `answered` is dropped without being called.
    if (auto app = weak.lock()) shell::open_path_dialog(*app, std::move(dialog), std::move(answered));
  };
  auto bodies = bridge::built_bodies();
  // Applied before make, so the bridge is built with the changed bodies.
  if (adjust_bodies) adjust_bodies(bodies);
  auto made = bridge::PageBridge::make(app, std::move(table), std::move(services), std::move(bodies));
  // A second setup gets the first bridge back, not `made`.
  return shared_state().keep_page_bridge(std::move(made));
}

void attach_bridge(const shell::Application& app, bridge::PageBridge& page_bridge) {
  // A window not yet built is skipped, which is why this must follow window creation.
  for (auto label : {"splash", "main"}) {
    if (auto window = app.window(label)) page_bridge.attach(*window);
  }
}

}  // namespace tn::app
