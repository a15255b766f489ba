#include "app/windows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/configuration.hpp"
#include "app/policy.hpp"
#include "core/http/http_client.hpp"
#include "core/http/url.hpp"
#include "core/runtime/try.hpp"
#include "core/version.hpp"
#include "shell/failure.hpp"

#include <atomic>
#include <thread>

namespace tn::app {
namespace {

constexpr auto kMainLoadAtTheLatest = std::chrono::seconds(2);
constexpr std::string_view kUnreachablePage = "unreachable.html";

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::string splash_script() { return fmt::format("window.__TN_SPLASH__ = {{ version: {} }};", json_string(kVersion)); }

std::string desktop_marker_script(std::string_view origin) {
  return fmt::format(
      "if (location.origin === {}) {{ Object.defineProperty(window, '__THREADNEST_DESKTOP__', {{ value: "
      "Object.freeze({{ version: {}, platform: {}, channel: {}, features: Object.freeze({}) }}), configurable: "
      "false, writable: false }}); }}",
      json_string(origin), json_string(kVersion), json_string(kPlatform), json_string(kChannel), kFeatures);
}

shell::WindowOptions with_product_title(shell::WindowOptions builder) {
  builder.title = std::string(kProductName);
  return builder;
}

std::optional<std::string> unreachable_page_url(std::string_view failed_url, std::string_view reason,
                                                std::string_view origin, const TrustedHosts& hosts,
                                                std::optional<std::chrono::system_clock::time_point> tried_again) {
  auto failed = http::parse_url(failed_url);
  if (!failed || !is_trusted_origin(*failed, hosts)) return std::nullopt;
  std::string url = fmt::format("{}?reason={}&retry={}", shell::local_url(kUnreachablePage), http::path_segment(reason),
                                http::path_segment(std::string(origin) + "/"));
  if (tried_again) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(tried_again->time_since_epoch());
    url += fmt::format("&tried={}", since_epoch.count());
  }
  return url;
}

std::expected<OpenedSplash, std::string> open_splash(const shell::Application& app, const WindowSetup& setup) {
  SplashPorts ports = splash_ports(app);
  if (setup.adjust_ports) setup.adjust_ports(ports);
  OpenedSplash opened{std::make_shared<SplashHandOff>(setup.timing, std::move(ports)), {}};

  // The web application starts loading once the splash has painted (or after a short while):
  // a second web process starting while the splash draws its first frame holds that frame
  // back, and the splash is what shows. A finished load is not yet a painted one.
  auto main_loading = std::make_shared<std::atomic<bool>>(false);
  opened.load_main = [weak = app.weak(), main_loading] {
    auto live = weak.lock();
    if (!live) return;
    if (auto main = live->window("main"); main && !main_loading->exchange(true)) main->load(web_origin() + "/");
  };

  opened.hand_off->mark_started();
  shell::WindowOptions splash;
  splash.label = "splash";
  splash.url = shell::local_url("index.html");
  splash.width = 560;
  splash.height = 470;
  splash.resizable = false;
  splash.decorations = false;
  splash.centered = true;
  // Hidden until `show_splash`, once the shared state is made; its page loads from now on.
  splash.visible = false;
  // A small page: drawn on the CPU its first frame is there long before GL compositing would
  // have started (on a machine without a GPU, by hundreds of milliseconds).
  splash.accelerated = false;
  splash.menubar = false;
  splash.init_scripts = {splash_script()};
  splash.on_page_load = [load_main = opened.load_main](const shell::Window& window, shell::PageLoad kind,
                                                       const std::string&) {
    if (kind != shell::PageLoad::Started) window.after_paint(load_main);
  };
  TN_TRY(app.build_window(with_product_title(std::move(splash))));
  opened.hand_off->start_fallback();
  return opened;
}

void show_splash(const shell::Application& app) {
  if (auto splash = app.window("splash")) splash->show();
}

std::expected<void, std::string> open_main(const shell::Application& app, const OpenedSplash& splash) {
  std::string origin = web_origin();
  auto parsed = http::parse_url(origin);
  if (!parsed || !parsed->host) return std::unexpected("the web application's origin is not a URL: " + origin);

  shell::WindowOptions main;
  main.label = "main";
  main.url = origin + "/";
  main.width = 1280;
  main.height = 860;
  main.min_size = {{400, 560}};
  main.visible = false;
  main.load_at_once = false;
  main.init_scripts = {desktop_marker_script(origin)};
  main.on_permission = on_permission_request;
  main.on_navigation = on_navigation;
  main.top_frame_may_show = top_frame_may_show;
  main.on_new_window = on_new_window;
  // Whether `main` shows our unreachable page: a load that ends from there, failed or without any
  // page (the site sent it to another site, which the top frame does not show, or answered with a
  // download), was another try, whatever site it ended at. It comes back to our page, which says
  // when, so that "Try again" never stays at "Trying…". Elsewhere a load handed on leaves the page
  // as it is. The handlers run on the main thread.
  auto shows_unreachable = std::make_shared<bool>(false);
  auto another_try = [origin](const std::string& reason) {
    return unreachable_page_url(origin + "/", reason, origin, trusted_hosts(), std::chrono::system_clock::now());
  };
  main.on_load_failed = [origin, shows_unreachable, another_try](const shell::Window&, const std::string& failed_url,
                                                                 const std::string& reason) {
    if (*shows_unreachable) return another_try(reason);
    return unreachable_page_url(failed_url, reason, origin, trusted_hosts());
  };
  main.on_load_handed_on = [shows_unreachable, another_try](const shell::Window&, const std::string&,
                                                            const std::string& reason) -> std::optional<std::string> {
    if (!*shows_unreachable) return std::nullopt;
    return another_try(reason);
  };
  main.on_page_load = [hand_off = splash.hand_off, shows_unreachable](const shell::Window&, shell::PageLoad kind,
                                                                      const std::string& url) {
    if (kind != shell::PageLoad::Started) {
      *shows_unreachable = url.starts_with(shell::local_url(kUnreachablePage) + "?");
    }
    hand_off->on_main_page_load(kind, url);
  };
  TN_TRY(app.build_window(with_product_title(std::move(main))));
  shell::spawn_detached([weak = app.weak(), load_main = splash.load_main] {
    std::this_thread::sleep_for(kMainLoadAtTheLatest);
    if (auto live = weak.lock()) live->post(load_main);
  });
  return {};
}

void on_second_instance(const shell::Application& app) {
  if (auto main = app.window("main")) {
    main->unminimize();
    main->focus();
  }
}

}  // namespace tn::app
