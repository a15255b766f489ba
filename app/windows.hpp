#pragma once
// The program's two windows: `splash` on our own page at once, and `main`, hidden, on the web
// application's origin with the desktop marker and the navigation and permission handlers.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/splash.hpp"
#include "shell/application.hpp"

namespace tn::app {

inline constexpr std::string_view kFeatures = R"(["importZip","media","screenShare","openInBrowser","downloads"])";

// The splash marker: `window.__TN_SPLASH__` with the version.
std::string splash_script();
// The desktop marker, defined frozen only on pages of `origin`.
std::string desktop_marker_script(std::string_view origin);

shell::WindowOptions with_product_title(shell::WindowOptions builder);

struct WindowSetup {
  SplashTiming timing;
  // Lets a caller wrap the hand-off's ports (tests watch the hand-off through this).
  std::function<void(SplashPorts&)> adjust_ports;
};

// Builds both windows in their order and starts the fallback timer; the hand-off they share.
std::expected<std::shared_ptr<SplashHandOff>, std::string> open_windows(const shell::Application& app,
                                                                      const WindowSetup& setup);

// A second start brings window `main` forward without showing it when it is still hidden.
void on_second_instance(const shell::Application& app);

}  // namespace tn::app
