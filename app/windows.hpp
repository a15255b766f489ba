#pragma once
// The program's two windows: `splash` on our own page at once, and `main`, hidden, on the web
// application's origin with the desktop marker and the navigation and permission handlers.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/policy.hpp"
#include "app/splash.hpp"
#include "shell/application.hpp"

namespace tn::app {

inline constexpr std::string_view kFeatures = R"(["importZip","media","screenShare","openInBrowser","downloads"])";

// The splash marker: `window.__TN_SPLASH__` with the version.
std::string splash_script();
// The desktop marker, defined frozen only on pages of `origin`.
std::string desktop_marker_script(std::string_view origin);

shell::WindowOptions with_product_title(shell::WindowOptions builder);

// Where window `main` goes when a load of the web application fails: our own page that says the
// library could not be reached, with the engine's `reason` and a button that loads `origin`
// again. None for a page that is not one of `hosts`: such a page never shows in `main`, so its
// failure leaves the page that was there. `tried_again`: the load was another try from our page,
// which then says when it was (`tried`, milliseconds since 1970 UTC).
std::optional<std::string> unreachable_page_url(
    std::string_view failed_url, std::string_view reason, std::string_view origin, const TrustedHosts& hosts,
    std::optional<std::chrono::system_clock::time_point> tried_again = std::nullopt);

struct WindowSetup {
  SplashTiming timing;
  // Lets a caller wrap the hand-off's ports (tests watch the hand-off through this).
  std::function<void(SplashPorts&)> adjust_ports;
};

// What window `main` takes over from the splash: the hand-off they share, and the start of the
// web application's load, which waits for the splash's first frame.
struct OpenedSplash {
  std::shared_ptr<SplashHandOff> hand_off;
  std::function<void()> load_main;
};

// Builds window `splash`, still hidden, with its page loading, and starts the fallback timer.
std::expected<OpenedSplash, std::string> open_splash(const shell::Application& app, const WindowSetup& setup);
void show_splash(const shell::Application& app);
// Builds window `main`, hidden; its page loads after the splash's first frame, or after a short
// while at the latest.
std::expected<void, std::string> open_main(const shell::Application& app, const OpenedSplash& splash);

// A second start brings window `main` forward without showing it when it is still hidden.
void on_second_instance(const shell::Application& app);

}  // namespace tn::app
