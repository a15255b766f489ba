#pragma once
// Start-up of the desktop program: log, failure handler, facilities, configuration on a thread
// with a large stack, the application, the event loop. Everything a test needs to steer is an
// option here; the shipped program passes none.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "app/bridge/dispatcher.hpp"
#include "app/configuration.hpp"
#include "app/log.hpp"
#include "app/windows.hpp"
#include "core/log/log.hpp"
#include "shell/application.hpp"

namespace tn::app {

// The log folder: the user's data folder ($XDG_DATA_HOME when set, whatever its value, else
// the XDG default under the home folder), the application identifier, "logs".
std::filesystem::path log_dir_for(const char* xdg_data_home, const std::filesystem::path& home);
std::filesystem::path log_dir();

struct StartOptions {
  SplashTiming timing;
  std::function<void(SplashPorts&)> adjust_ports;
  std::function<bool(const std::string& uri)> opener;  // empty: the system's opener
  std::optional<std::filesystem::path> window_state_file;
  // Creates the log folder with its parents; a failure leaves the program without a log file.
  std::function<std::error_code(const std::filesystem::path&)> make_log_folder;
  // Where log events go instead of the daily log.
  log::Sink log_sink;
  // Runs on the main thread right after the setup step.
  std::function<void(const shell::Application&)> after_setup;
  // Hears of a second start after the running instance has brought window `main` forward.
  std::function<void()> after_second_instance;
  // Changes the page commands' bodies before the bridge takes them.
  std::function<void(bridge::Bodies&)> adjust_bodies;
};

// Makes the log folder and opens the day's log there as the destination of log events; nullopt
// when the folder cannot be made or the file cannot be opened (the program then runs without a
// log and says nothing).
std::optional<tn::log::Guard> open_daily_log(
    const std::filesystem::path& folder,
    const std::function<std::error_code(const std::filesystem::path&)>& make_folder);

// The setup step's share that exists so far: the application handle slot and the two windows.
std::expected<void, std::string> setup_app(const shell::Application& app, const StartOptions& options,
                                           const Capability& capability);

// The whole program; returns its exit code.
int run_program(const StartOptions& options);

}  // namespace tn::app
