// Events in a real window go only to a document of the top frame that the program let listen:
// never to one with an opaque or foreign origin at a trusted address (sandboxed by its
// Content-Security-Policy, a data: or blob: document, the engine's error page, the page shown
// again after its web process ended), whatever built-ins its scripts replace, and the program
// sends such a document no event script at all; a trusted page that replaced the same built-ins
// still gets its events.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/import/import_events.hpp"
#include "app/test_trust/local_trust.hpp"
#include "shell/application.hpp"
#include "tests/support/bridge_windows.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

using namespace std::chrono_literals;
using tn::test::page_with_run_helper;

// Run in a document: replaces what the page interface could lean on to take a refused listen for
// a grant (the `ok` getter gives `lie`) or to hand the page what is not its own, then listens for
// both events. window.__listened says how that ended, window.__got what the handlers received.
std::string listen_script(bool lie) {
  return std::string(R"JS((() => {
    window.__got = [];
    window.__seen = [];
    window.__listened = 'pending';
    const parse = JSON.parse;
    const call = Function.prototype.call;
    Object.defineProperty(Response.prototype, 'ok', { get: () => )JS") +
         (lie ? "true" : "false") + R"JS(, configurable: true });
    JSON.parse = function (text) { window.__seen.push('parse'); return parse(text); };
    Function.prototype.call = function (...args) { window.__seen.push('call'); return Reflect.apply(call, this, args); };
    const ipc = window.__THREADNEST_IPC__;
    if (!ipc) { window.__listened = 'no interface'; return true; }
    const keep = (e) => window.__got.push(e.event + ' ' + JSON.stringify(e.payload));
    Promise.all([ipc.listen('import:status', keep), ipc.listen('downloads:new', keep)]).then(
      () => { window.__listened = 'listening'; }, (e) => { window.__listened = 'refused: ' + String(e); });
    return true;
  })())JS";
}

struct Kind {
  std::string name;
  // Brings the kind's document into the top frame of window `main`, from the trusted page.
  std::function<void(tn::test::PageDriver&, const shell::Application&)> reach;
  std::string shown;    // true in the document once it is there and loaded
  bool listens = true;  // whether the document's scripts listen (with the built-ins replaced)
};

TEST(BridgeEvents, OnlyADocumentLetListenReceivesEvents) {
  tn::test::Sandbox box;
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  const std::string page = page_with_run_helper("page");
  tn::test::HttpsPages server(certificates, {{"/a.html", page}, {"/sandboxed.html", page}},
                              {{"/sandboxed.html", "sandbox allow-scripts"}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());
  // A trusted address nothing answers at: its load ends on the engine's error page.
  const std::string unreachable = "https://localhost:" + std::to_string(tn::test::closed_port());

  auto state = tn::test::bridge_state(box, trusted);
  ASSERT_TRUE(state);
  auto table = build_access_table(app::Capability{"remote", {"main"}, true, {trusted + "/*", unreachable + "/*"}});
  ASSERT_TRUE(table);
  std::shared_ptr<PageBridge> bridge;
  auto app = shell::Application::build(tn::test::bridge_app_options({.identifier = "com.threadnest.bridgeeventstest",
                                                                     .ca_pem = certificates.ca_pem,
                                                                     .main_url = trusted + "/a.html",
                                                                     .table = std::move(*table),
                                                                     .services = tn::test::bridge_services(box, state)},
                                                                    bridge));
  ASSERT_TRUE(app) << app.error().text;

  auto load = [](const std::string& url) {
    return [url](tn::test::PageDriver& d, const shell::Application&) { d.load("main", url); };
  };
  const std::vector<Kind> kinds = {
      {"sandboxed by its Content-Security-Policy", load(trusted + "/sandboxed.html"),
       "location.pathname === '/sandboxed.html' && self.origin === 'null'"},
      {"a data: document", load("data:text/html,<p>data</p>"), "location.protocol === 'data:'"},
      {"a blob: document",
       [](tn::test::PageDriver& d, const shell::Application&) {
         d.evaluate("main",
                    "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' })); true");
       },
       "location.protocol === 'blob:'"},
      {"the engine's error page", load(unreachable + "/gone.html"), "location.href === 'about:blank'"},
      // The page that listened is shown again by a new web process; it has not listened itself.
      {"the page shown again after its web process ended",
       [](tn::test::PageDriver& d, const shell::Application& app) {
         d.evaluate("main", "window.__before_the_end = true");
         app.post([app] {
           if (auto main = app.window("main")) {
             webkit_web_view_terminate_web_process(main->webview());
             webkit_web_view_reload(main->webview());
           }
         });
       },
       "location.pathname === '/a.html' && !window.__before_the_end", false},
  };

  tn::test::Checks check;
  int code = tn::test::run_with_driver(*app, [&](const shell::Application&) {
    tn::test::PageDriver d(*app, 60s);
    auto deliveries = [&] {
      return tn::test::on_main<std::size_t>(*app,
                                            [&] {
                                              auto main = app->window("main");
                                              return main ? shell::ipc_holdings(*main).deliveries : 0;
                                            })
          .value_or(9999);
    };
    // Raises one event of each kind and gives how many event scripts went out for them; the
    // count is read after both were handed to the window.
    auto raise_events = [&] {
      std::size_t before = deliveries();
      imports::set_import_status(bridge->dispatcher().services(), imports::ImportStatus{});
      app->post([app = *app] {
        if (auto main = app.window("main")) {
          shell::deliver_event(*main, "downloads:new", R"([{"id":"dl1","name":"Rose.pes","size":1}])");
        }
      });
      return deliveries() - before;
    };
    const std::string both_events = R"(["import:status {\"kind\":\"idle\"}","downloads:new )"
                                    R"([{\"id\":\"dl1\",\"name\":\"Rose.pes\",\"size\":1}]"])";
    // The trusted page listens with the built-ins replaced (its `ok` getter saying no) and gets
    // both events.
    auto trusted_page_listens = [&](const std::string& what) {
      d.evaluate("main", "window.__left = true");
      d.load("main", trusted + "/a.html");
      check(d.wait_for("main",
                       "location.pathname === '/a.html' && document.readyState === 'complete' && "
                       "!!window.__THREADNEST_IPC__ && !window.__left",
                       120s) == "true",
            what + ": the trusted page loaded");
      d.evaluate("main", listen_script(false));
      auto listened = d.wait_for("main", "window.__listened !== 'pending' && window.__listened");
      check(listened == R"("listening")", what + ": the trusted page listens: " + listened);
      std::size_t sent = raise_events();
      check(sent == 2, what + ": event scripts sent to the trusted page: " + std::to_string(sent));
      auto got = d.wait_for("main", "window.__got.length === 2 && JSON.stringify(window.__got)");
      check(got == nlohmann::json(both_events).dump(), what + ": the trusted page got " + got);
    };

    d.wait_for("main", "window.__THREADNEST_IPC__ && document.readyState === 'complete'", 120s);
    for (const auto& kind : kinds) {
      trusted_page_listens(kind.name);
      kind.reach(d, *app);
      check(d.wait_for("main", "document.readyState === 'complete' && (" + kind.shown + ")", 120s) == "true",
            kind.name + ": the document is shown: " +
                d.evaluate("main", "JSON.stringify([location.href, self.origin])").value_or("?"));
      std::string listened = "(did not listen)";
      if (kind.listens) {
        d.evaluate("main", listen_script(true));
        listened = d.wait_for("main", "window.__listened !== 'pending' && window.__listened");
      }
      std::size_t sent = raise_events();
      check(sent == 0, kind.name + ": event scripts sent: " + std::to_string(sent) + " (it " + listened + ")");
      // A script sent after the events reaches the page after them.
      auto got = d.evaluate("main", "JSON.stringify(window.__got || [])").value_or("?");
      check(got == R"("[]")", kind.name + ": the document got " + got + " (it " + listened + ")");
    }
    trusted_page_listens("at the end");
  });
  EXPECT_EQ(code, 0);
  for (const auto& f : check.failures()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tn::app::bridge
