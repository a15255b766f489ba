#pragma once
// A program of the test's own around the page interface: window `main` on the trusted test
// origin, and a splash window before it when asked, with a PageBridge attached to each. Header
// only: it needs the desktop program's libraries, which only window tests and benchmarks link.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/bridge/access.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/api/api_client.hpp"
#include "core/import/job_store.hpp"
#include "shell/application.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::test {

// The program's shared record with a job store in the sandbox and an API client for `api_base`;
// none when the store does not open.
inline std::shared_ptr<app::AppState> bridge_state(const Sandbox& box, const std::string& api_base) {
  auto store = import::open_job_store(box.path("imports.sqlite3"));
  if (!store) return nullptr;
  return std::make_shared<app::AppState>(api::make_api_client(api_base), std::move(*store));
}

// The test's own capability: window `main` and the pages of the trusted test origin.
inline std::expected<app::bridge::CommandAccessTable, std::string> main_access_table(const std::string& trusted) {
  return app::bridge::build_access_table(app::Capability{"remote", {"main"}, true, {trusted + "/*"}});
}

// What bridge_app_options builds; every member has its default, so that a test names only what
// it sets.
struct BridgeWindows {
  std::string identifier{};
  std::string ca_pem{};  // the windows accept the certificates this CA signed
  std::string main_url{};
  std::string splash_url{};  // empty: no splash window
  shell::PageSource pages{};
  app::bridge::CommandAccessTable table{};
  app::bridge::Services services{};  // see bridge_services
  app::bridge::Bodies bodies = app::bridge::built_bodies();
  shell::IpcOptions main_ipc{};  // times the transfers in pieces of window `main`
  // Runs first in the setup step, for what the services need of the running program.
  std::function<void(shell::Application&, app::bridge::Services&)> before_bridge{};
};

// Services with the state and the sandbox's log folder; the test adds what else it needs.
inline app::bridge::Services bridge_services(const Sandbox& box, std::shared_ptr<app::AppState> state) {
  app::bridge::Services services;
  services.state = std::move(state);
  services.log_dir = box.path("logs");
  return services;
}

// Options whose setup step makes the bridge (kept in `bridge`), builds the splash window if there
// is one and then window `main`, and attaches the bridge to each.
inline shell::AppOptions bridge_app_options(BridgeWindows windows, std::shared_ptr<app::bridge::PageBridge>& bridge) {
  shell::AppOptions options;
  options.identifier = windows.identifier;
  options.accept_certificate = app::accept_certificates_of(windows.ca_pem);
  options.pages = windows.pages;
  options.setup = [w = std::make_shared<BridgeWindows>(std::move(windows)),
                   &bridge](shell::Application& app) -> std::expected<void, std::string> {
    if (w->before_bridge) w->before_bridge(app, w->services);
    bridge = app::bridge::PageBridge::make(app, std::move(w->table), std::move(w->services), std::move(w->bodies));
    if (!w->splash_url.empty()) {
      shell::WindowOptions splash;
      splash.label = "splash";
      splash.url = w->splash_url;
      auto s = app.build_window(std::move(splash));
      if (!s) return std::unexpected(s.error());
      bridge->attach(*s);
    }
    shell::WindowOptions main;
    main.label = "main";
    main.url = w->main_url;
    auto m = app.build_window(std::move(main));
    if (!m) return std::unexpected(m.error());
    bridge->attach(*m, w->main_ipc);
    return {};
  };
  return options;
}

}  // namespace tn::test
