#pragma once
// The setup step's share before window `main`: the data folder, the job store, a clean private
// temporary folder, the one API client and the shared state every command finds.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/configuration.hpp"
#include "core/downloads/downloads_state.hpp"
#include "core/runtime/thread.hpp"
#include "shell/application.hpp"

namespace tn::app {

// The user's data folder joined with the application identifier; `threadnest` in the private
// temporary folder when there is no data folder. Only names it.
std::filesystem::path app_data_dir();

// Removes every folder of `temp_dir` whose name begins with "threadnest-import-" (letter case
// included) with everything inside it, following no link: a link of such a name is removed
// itself, other files stay. Every failure is ignored. Returns how many entries went.
std::size_t remove_leftover_import_folders(const std::filesystem::path& temp_dir);

// What the last run of the program left that nothing can reach any more: the leftover import
// folders in `temp_dir`, and the stored jobs that never reached the server (their scans lived
// only in the status that run showed). Failures are ignored.
void remove_unreachable_imports(const import::JobStore& store, const std::filesystem::path& temp_dir);

struct SharedSetup {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;
  std::string web_origin;
};

// Data folder, job store, temporary clean-up, API client and `AppState`, in that order, and
// keeps `AppState` as the program's `app` (a second one keeps the first). The error names the failing step.
std::expected<std::shared_ptr<AppState>, std::string> prepare_shared_state(const SharedSetup& setup);

// The downloads watcher's state from downloads.json in `data_dir`, for the Downloads folder given
// (the user's own when not given), and its thread, which announces new downloads to the pages of
// every window. The thread stops when the returned record goes.
struct DownloadsWatch {
  std::shared_ptr<tn::downloads::DownloadsState> state;
  runtime::Thread thread;
};
std::shared_ptr<DownloadsWatch> start_downloads_watch(const shell::Application& app,
                                                      const std::filesystem::path& data_dir,
                                                      std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> user_downloads_folder();

// The bridge's share of the setup step before window `main`: the shared state above (in this
// user's folders), the command access table from the configuration's capability, and the bridge
// that page calls go through, kept for the life of the program.
// `adjust_bodies` may change the command bodies first (tests only).
std::expected<std::shared_ptr<bridge::PageBridge>, std::string> setup_bridge(
    const shell::Application& app, const Capability& capability,
    const std::function<void(bridge::Bodies&)>& adjust_bodies = {});

// After the windows are built: the page interface in both, so that every call meets the access
// test (which lets only window `main` through).
void attach_bridge(const shell::Application& app, bridge::PageBridge& page_bridge);

}  // namespace tn::app
